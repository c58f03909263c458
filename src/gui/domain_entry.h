#pragma once
// The multi-line entry for lists of domains, one per line.
#include <QPlainTextEdit>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::gui {

// Fails with T("domainsMustBeValid") at the first non-empty line that is not
// a valid domain; empty lines and an empty text pass.
Result<void> validateDomainLines(std::string_view text);

class DomainEntry : public QPlainTextEdit {
  Q_OBJECT
public:
  static constexpr int kMinRows = 10;

  DomainEntry(const QString& text, const QString& placeholder, QWidget* parent = nullptr);

  std::string Text() const { return toPlainText().toStdString(); }
  void SetText(const std::string& text) { setPlainText(QString::fromStdString(text)); }

  // Checks the current text; forms refuse to submit while this fails.
  Result<void> Validate() const;
  // The message shown for the last failed check, empty when valid.
  QString validationError() const { return error_; }

Q_SIGNALS:
  void validationChanged(bool valid);

private:
  void revalidate();
  QString error_;
};

DomainEntry* NewEntryProxyDomains(const QString& text, const QString& placeholder);

}  // namespace velmora::gui
