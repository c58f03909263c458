/*
 * Provides a plain-text entry for domain lists that rechecks its whole text on every change. It
 * keeps the last error message, shows it as a tooltip with a red border, and signals only when the
 * message changes. validateDomainLines holds the check itself and needs no widget.
 */
#include "gui/domain_entry.h"

#include <QFontMetrics>
#include <QStyle>
#include <QTextDocument>

#include "gui/domain_name.h"
#include "i18nutil/i18n.h"

namespace velmora::gui {

Result<void> validateDomainLines(std::string_view text) {
  size_t start = 0;
  // The `<=` lets the loop reach an empty tail. For "a\n" the second pass reads the empty line at
  // index 2 and breaks on npos.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && !isValidDomain(line)) return fail(i18nutil::T("domainsMustBeValid"));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

DomainEntry::DomainEntry(const QString& text, const QString& placeholder, QWidget* parent)
    : QPlainTextEdit(text, parent) {
  setPlaceholderText(placeholder);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  int margin = static_cast<int>(document()->documentMargin());
  // Sized for kMinRows (10) lines plus the frame and the document margin, top and bottom.
  setMinimumHeight(fontMetrics().lineSpacing() * kMinRows + 2 * (frame + margin));
  connect(this, &QPlainTextEdit::textChanged, this, &DomainEntry::revalidate);
  revalidate();
}

Result<void> DomainEntry::Validate() const {
  return validateDomainLines(Text());
}

void DomainEntry::revalidate() {
  auto r = Validate();
  QString now = r ? QString() : QString::fromStdString(r.error().message());
  bool changed = now != error_;
  error_ = now;
  // Returns early when nothing changed, so an equal result neither restyles the entry nor emits
  // the signal again.
  if (!changed) return;
  setToolTip(error_);
  // The error colour frames the entry while it holds a bad line.
  setStyleSheet(error_.isEmpty() ? QString()
                                 : QStringLiteral("QPlainTextEdit { border: 2px solid #f44336; }"));
  Q_EMIT validationChanged(error_.isEmpty());
}

DomainEntry* NewEntryProxyDomains(const QString& text, const QString& placeholder) {
  return new DomainEntry(text, placeholder);
}

}  // namespace velmora::gui
