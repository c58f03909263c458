#pragma once
// Secondary texts of every window: the theme's foreground colour with a
// chosen opacity, at a multiple of the theme's text size.
#include <QColor>
#include <QLabel>
#include <QString>
#include <string_view>

#include "i18nutil/i18n.h"

namespace velmora::gui {

// T() as a QString.
QString TQ(std::string_view id, const i18nutil::NamedValues& values = {});

QLabel* textLabel(const QString& text, int alpha, double sizeFactor);
// The colour's red, green and blue at 8 bits (high byte of 16), with `alpha`.
QColor withAlpha(const QColor& colour, int alpha);
QLabel* defaultTextLabel(const QString& text);
QLabel* boldTextLabel(const QString& text);
QLabel* smallTextLabel(const QString& text);

}  // namespace velmora::gui
