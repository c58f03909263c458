/*
 * Provides small Qt building blocks: a one-item accordion, a container whose page is swapped
 * whole, box-layout shorthands, a check box row with wrapping text, and a non-modal yes/no dialog.
 * Container::setContent calls Keeper::parkFrom on the old page before scheduling that page's
 * deletion. Widgets registered with keep therefore move to the keeper's hidden lot and survive,
 * while everything else on the page goes with it. The keeper's list of guarded pointers is the one
 * piece of state shared across containers.
 */
#include "gui/widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/text_objects.h"

namespace velmora::gui {

Accordion::Accordion(const QString& title, QWidget* body, QWidget* parent)
    : QWidget(parent), header_(new QToolButton(this)), body_(body) {
  header_->setText(title);
  header_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header_->setAutoRaise(true);
  header_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  header_->setArrowType(Qt::RightArrow);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);
  box->addWidget(header_);
  box->addWidget(body_);
  body_->setVisible(false);
  // The click goes through setOpen, so the arrow, the body's visibility and the toggled signal
  // always change together.
  connect(header_, &QToolButton::clicked, this, [this] { setOpen(!open_); });
}

void Accordion::setOpen(bool open) {
  // Setting the state it already has returns early, so toggled fires only on a real change.
  if (open == open_) return;
  open_ = open;
  header_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(open);
  Q_EMIT toggled(open);
}

Keeper::Keeper() : lot_(std::make_unique<QWidget>()) {
  // The lot has no parent and is never shown, so any widget moved into it leaves the screen until
  // someone reparents it.
  lot_->setObjectName(QStringLiteral("keeperLot"));
}

void Keeper::parkFrom(QWidget* ancestor) {
  // Membership is tested by pointer identity against the guarded list.
  auto kept = [this](const QWidget* w) {
    return std::any_of(kept_.begin(), kept_.end(), [w](const QPointer<QWidget>& k) { return k == w; });
  };
  std::vector<QWidget*> outermost;
  for (auto& w : kept_) {
    // Entries whose widget was already destroyed (a null QPointer) and widgets outside the page
    // being dropped are skipped.
    if (!w || !ancestor->isAncestorOf(w)) continue;
    // A kept widget inside another kept one moves with it.
    bool nested = false;
    // Only parents up to the page are checked. If kept widget A contains kept widget B, only A is
    // reparented, and B stays A's child inside the lot.
    for (QWidget* p = w->parentWidget(); p && p != ancestor; p = p->parentWidget()) {
      if (kept(p)) nested = true;
    }
    if (!nested) outermost.push_back(w);
  }
  // Reparenting takes these widgets out of the old page before its deferred deletion, which would
  // otherwise destroy them with it.
  for (QWidget* w : outermost) w->setParent(lot_.get());
}

Container::Container(Keeper& keeper, QWidget* parent) : QWidget(parent), keeper_(keeper) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  // Starting with an empty page means page_ is non-null from construction on.
  setContent(new QVBoxLayout);
}

void Container::setContent(QLayout* layout) {
  if (page_) {
    // Parking has to come before deleteLater. Hiding removes the old page from view at once,
    // although its deletion waits for the event loop.
    keeper_.parkFrom(page_);
    page_->hide();
    page_->deleteLater();
  }
  page_ = new QWidget(this);
  layout->setContentsMargins(0, 0, 0, 0);
  page_->setLayout(layout);
  this->layout()->addWidget(page_);
  // A child added to a container on screen would be shown only by a queued
  // event; until then layouts count it as empty, so a size hint taken now
  // (a list row's) would be that of an empty page.
  page_->show();
}

namespace {

// A Part with neither a widget nor a layout becomes a stretch of factor 1. For example,
// hbox({spacer, button, spacer}) splits the spare room evenly, which centres the button.
QBoxLayout* fill(QBoxLayout* box, std::initializer_list<Part> parts) {
  for (const auto& p : parts) {
    if (p.widget) {
      box->addWidget(p.widget);
    } else if (p.layout) {
      box->addLayout(p.layout);
    } else {
      box->addStretch(1);
    }
  }
  return box;
}

}  // namespace

QBoxLayout* vbox(std::initializer_list<Part> parts) {
  return fill(new QVBoxLayout, parts);
}

QBoxLayout* hbox(std::initializer_list<Part> parts) {
  return fill(new QHBoxLayout, parts);
}

namespace {

class BoxLabel : public QLabel {
public:
  // The label copies the box's text at construction, which is why withWrappedText creates it
  // before clearing that text.
  BoxLabel(QCheckBox* box) : QLabel(box->text()), box_(box) {
    setWordWrap(true);
    setEnabled(box->isEnabled());
    box->installEventFilter(this);
  }

protected:
  // Only left clicks act, and only while the box is enabled. toggle() emits the box's usual
  // signals, as a click on the box itself would.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && box_->isEnabled()) box_->toggle();
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == box_ && e->type() == QEvent::EnabledChange) setEnabled(box_->isEnabled());
    // Returning false lets the box handle every event as usual; the filter only mirrors
    // EnabledChange into the label.
    return false;
  }

private:
  QCheckBox* box_;
};

}  // namespace

QWidget* withWrappedText(QCheckBox* box) {
  auto* row = new QWidget;
  auto* label = new BoxLabel(box);
  // The text moves into the accessible name, so assistive tools still have it once the box's
  // visible text is emptied.
  box->setAccessibleName(box->text());
  box->setText({});
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  // AlignTop keeps the box beside the first line when the label wraps, and stretch 1 gives the
  // label all the remaining width.
  layout->addWidget(box, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  return row;
}

QMessageBox* ShowConfirm(QWidget* parent, const QString& title, const QString& message,
                         std::function<void(bool yes)> done) {
  auto* box = new QMessageBox(QMessageBox::Question, title, message, QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName(QStringLiteral("confirmDialog"));
  // The dialog deletes itself when closed, so the returned pointer is valid only until then.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  // With No as the default button, pressing Enter declines.
  box->setDefaultButton(QMessageBox::No);
  // Qt's own button texts are English without Qt's translations.
  box->button(QMessageBox::Yes)->setText(TQ("yes"));
  box->button(QMessageBox::No)->setText(TQ("no"));
  // The dialog is the connection's context, so the handler goes with it. Any outcome other than
  // the Yes button, closing the window included, reaches done as false.
  QObject::connect(box, &QMessageBox::finished, box, [box, done = std::move(done)](int) {
    bool yes = box->standardButton(box->clickedButton()) == QMessageBox::Yes;
    if (done) done(yes);
  });
  box->show();
  return box;
}

}  // namespace velmora::gui
