#pragma once
// The application theme: colours by name, fonts by text style, sizes by name
// and icons by name, the way every window asks for them.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <memory>

class QApplication;

namespace velmora::gui {

enum class ThemeVariant { Light, Dark };

struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
};

class Theme {
public:
  virtual ~Theme() = default;
  // Names: "background", "foreground", "button", "disabled", "disabledButton",
  // "error", "focus", "hover", "inputBackground", "inputBorder",
  // "placeholder", "pressed", "primary", "scrollBar", "selection",
  // "separator", "shadow", "success", "warning", "hyperlink". Unknown names
  // give the foreground.
  virtual QColor Color(const QString& name, ThemeVariant variant) const = 0;
  virtual QFont Font(TextStyle style) const = 0;
  // Names: "text", "captionText", "headingText", "padding", "innerPadding",
  // "iconInline", "inputBorder", "scrollBar"; unknown names give 0.
  virtual double Size(const QString& name) const = 0;
  // Icons of the shipped icon theme ("download", "mediaStop", …).
  virtual QIcon Icon(const QString& name) const = 0;
  // The whole palette for the variant the system prefers.
  virtual QPalette Palette() const = 0;
};

// Qt's own defaults: the application palette, font and style metrics.
class DefaultTheme : public Theme {
public:
  QColor Color(const QString& name, ThemeVariant variant) const override;
  QFont Font(TextStyle style) const override;
  double Size(const QString& name) const override;
  QIcon Icon(const QString& name) const override;
  QPalette Palette() const override;
};

// Light colours whatever the system prefers; fonts, sizes and icons of the
// default theme.
class VelmoraTheme : public DefaultTheme {
public:
  QColor Color(const QString& name, ThemeVariant variant) const override;
  QPalette Palette() const override;
};

// The icon theme built into the executable; QIcon::fromTheme finds our icons
// through it even where the desktop has no icon theme (Windows).
void registerIconTheme();

// Installs a theme for the application: its palette and the icon theme.
void SetTheme(QApplication& app, std::shared_ptr<const Theme> theme);
// The installed theme (the default theme before SetTheme).
std::shared_ptr<const Theme> CurrentTheme();

}  // namespace velmora::gui
