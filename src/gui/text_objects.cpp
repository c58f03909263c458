/*
 * Builds themed labels from the installed theme's foreground colour at a chosen opacity and its
 * text size times a factor. The default, bold and small labels differ only in those two values and
 * in boldness.
 */
#include "gui/text_objects.h"

#include <QPalette>
#include <QRgba64>

#include "gui/theme.h"

namespace velmora::gui {

QString TQ(std::string_view id, const i18nutil::NamedValues& values) {
  return QString::fromStdString(i18nutil::T(id, values));
}

QColor withAlpha(const QColor& colour, int alpha) {
  QRgba64 c = colour.rgba64();
  // The 16-bit channels keep their high byte, so 0xffff becomes 255 and 0x8080 becomes 128. The
  // colour's own alpha is dropped.
  return QColor(c.red() >> 8, c.green() >> 8, c.blue() >> 8, alpha);
}

QLabel* textLabel(const QString& text, int alpha, double sizeFactor) {
  auto theme = CurrentTheme();
  auto* label = new QLabel(text);
  QPalette p = label->palette();
  // The light variant is always asked for, and both shown themes ignore the variant.
  p.setColor(QPalette::WindowText, withAlpha(theme->Color("foreground", ThemeVariant::Light), alpha));
  label->setPalette(p);
  QFont f = theme->Font({});
  f.setPointSizeF(theme->Size("text") * sizeFactor);
  label->setFont(f);
  return label;
}

QLabel* defaultTextLabel(const QString& text) {
  return textLabel(text, 255, 1);
}

QLabel* boldTextLabel(const QString& text) {
  QLabel* label = textLabel(text, 255, 1);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  return label;
}

QLabel* smallTextLabel(const QString& text) {
  return textLabel(text, 150, 0.8);
}

}  // namespace velmora::gui
