#pragma once
// Small building blocks of the windows: an accordion with one item, a
// container whose content is replaced whole without losing the widgets the
// window keeps, and the yes/no confirmation.
#include <QLayout>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QMessageBox;

namespace velmora::gui {

// One collapsible item: a header button with the title, the body below it
// while open. Starts closed.
class Accordion : public QWidget {
  Q_OBJECT
public:
  Accordion(const QString& title, QWidget* body, QWidget* parent = nullptr);
  bool isOpen() const { return open_; }
  void open() { setOpen(true); }
  void close() { setOpen(false); }
  void setOpen(bool open);
  QToolButton* header() const { return header_; }
  QWidget* body() const { return body_; }

Q_SIGNALS:
  void toggled(bool open);

private:
  QToolButton* header_;
  QWidget* body_;
  bool open_ = false;
};

// Widgets that outlive the containers they are shown in. Before a container
// drops its content, the kept widgets inside it move to a hidden lot.
// Widgets still parked when the keeper goes are deleted with the lot.
class Keeper {
public:
  Keeper();
  void keep(QWidget* w) { kept_.emplace_back(w); }
  void parkFrom(QWidget* ancestor);

private:
  std::unique_ptr<QWidget> lot_;
  std::vector<QPointer<QWidget>> kept_;
};

// A container whose content is a layout set whole: setContent drops the old
// content (parking kept widgets) and lays out the new.
class Container : public QWidget {
  Q_OBJECT
public:
  explicit Container(Keeper& keeper, QWidget* parent = nullptr);
  void setContent(QLayout* layout);
  QWidget* page() const { return page_; }

private:
  Keeper& keeper_;
  QWidget* page_ = nullptr;
};

// Layout shorthands: a box of widgets and layouts, nullptr meaning a spacer.
struct Part {
  Part(QWidget* w) : widget(w) {}
  Part(QLayout* l) : layout(l) {}
  Part(std::nullptr_t) {}
  QWidget* widget = nullptr;
  QLayout* layout = nullptr;
};
QBoxLayout* vbox(std::initializer_list<Part> parts);
QBoxLayout* hbox(std::initializer_list<Part> parts);
inline constexpr std::nullptr_t spacer = nullptr;

// Lays a check box out with its text wrapping over several lines: the box
// keeps its state and actions, a word-wrapped label beside it shows the text,
// toggles the box when clicked and follows its enabled state.
QWidget* withWrappedText(QCheckBox* box);

// A yes/no question; `done` gets the answer. Not modal to the application:
// the rest of the window keeps working. `parent` null makes a window of its
// own. Returns the dialog (object name "confirmDialog").
QMessageBox* ShowConfirm(QWidget* parent, const QString& title, const QString& message,
                         std::function<void(bool yes)> done);

}  // namespace velmora::gui
