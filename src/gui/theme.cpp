/*
 * Answers every window's theme queries from Qt itself. Colours come from a palette looked up by
 * name, fonts and sizes from the application font, system fonts and style pixel metrics, and icons
 * from the built-in icon theme. The installed theme sits in a process-wide atomic shared pointer,
 * so SetTheme and CurrentTheme need no lock, and the default theme stands in until SetTheme runs.
 * The light theme differs only in reading Fusion's standard palette instead of the application's.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStyle>
#include <QStyleFactory>
#include <atomic>
#include <map>
#include <mutex>

// Resources compiled into this static library register only when asked.
static void initVelmoraResources() {
  Q_INIT_RESOURCE(velmora);
}

namespace velmora::gui {

namespace {

std::atomic<std::shared_ptr<const Theme>>& installed() {
  // Holds an empty pointer until SetTheme stores a theme. Being function-local, it is constructed
  // on first use.
  static std::atomic<std::shared_ptr<const Theme>> t;
  return t;
}

QColor fromPalette(const QPalette& p, const QString& name) {
  // Several names share a role: focus, primary and selection all read Highlight, hover and
  // separator read Midlight, and inputBorder and scrollBar read Mid.
  static const std::map<QString, std::pair<QPalette::ColorGroup, QPalette::ColorRole>> roles = {
      {"background", {QPalette::Active, QPalette::Window}},
      {"foreground", {QPalette::Active, QPalette::WindowText}},
      {"button", {QPalette::Active, QPalette::Button}},
      {"disabled", {QPalette::Disabled, QPalette::WindowText}},
      {"disabledButton", {QPalette::Disabled, QPalette::Button}},
      {"focus", {QPalette::Active, QPalette::Highlight}},
      {"hover", {QPalette::Active, QPalette::Midlight}},
      {"inputBackground", {QPalette::Active, QPalette::Base}},
      {"inputBorder", {QPalette::Active, QPalette::Mid}},
      {"placeholder", {QPalette::Active, QPalette::PlaceholderText}},
      {"pressed", {QPalette::Active, QPalette::Dark}},
      {"primary", {QPalette::Active, QPalette::Highlight}},
      {"scrollBar", {QPalette::Active, QPalette::Mid}},
      {"selection", {QPalette::Active, QPalette::Highlight}},
      {"separator", {QPalette::Active, QPalette::Midlight}},
      {"shadow", {QPalette::Active, QPalette::Shadow}},
      {"hyperlink", {QPalette::Active, QPalette::Link}},
  };
  // Status colours have no palette role.
  if (name == "error") return QColor(0xf4, 0x43, 0x36);
  if (name == "success") return QColor(0x43, 0xa0, 0x47);
  if (name == "warning") return QColor(0xff, 0x98, 0x00);
  auto it = roles.find(name);
  // Unknown names fall back to the active foreground, as the header promises.
  if (it == roles.end()) return p.color(QPalette::Active, QPalette::WindowText);
  return p.color(it->second.first, it->second.second);
}

QPalette lightPalette() {
  // Fusion's standard palette is Qt's built-in light palette; it does not
  // follow the system's colour scheme.
  static const QPalette p = [] {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    // Without a Fusion style, the palette is built from a single light grey button colour, and Qt
    // derives the other roles from it.
    return fusion ? fusion->standardPalette() : QPalette(QColor(0xef, 0xef, 0xef));
  }();
  return p;
}

QStyle* style() {
  // Before a QApplication exists there is no style, so Size returns 0 for every metric name.
  return qApp ? QApplication::style() : nullptr;
}

}  // namespace

QColor DefaultTheme::Color(const QString& name, ThemeVariant) const {
  // The variant is ignored, and the colour follows whatever palette the application has at the
  // moment of the call.
  return fromPalette(Palette(), name);
}

QPalette DefaultTheme::Palette() const {
  return qApp ? QApplication::palette() : QPalette();
}

QFont DefaultTheme::Font(TextStyle ts) const {
  QFont f = ts.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  // The fixed font takes the application's text size, so monospace and ordinary text are the same
  // size.
  if (ts.monospace) f.setPointSizeF(Size("text"));
  f.setBold(ts.bold);
  f.setItalic(ts.italic);
  return f;
}

double DefaultTheme::Size(const QString& name) const {
  if (name == "text") {
    // A font given in pixels has no point size of its own.
    QFont f = QApplication::font();
    return f.pointSizeF() > 0 ? f.pointSizeF() : QFontInfo(f).pointSizeF();
  }
  if (name == "captionText")
    return QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont).pointSizeF();
  if (name == "headingText") return QFontDatabase::systemFont(QFontDatabase::TitleFont).pointSizeF();
  QStyle* s = style();
  if (!s) return 0;
  if (name == "padding") return s->pixelMetric(QStyle::PM_LayoutLeftMargin);
  if (name == "innerPadding") return s->pixelMetric(QStyle::PM_ButtonMargin);
  if (name == "iconInline") return s->pixelMetric(QStyle::PM_SmallIconSize);
  if (name == "inputBorder") return s->pixelMetric(QStyle::PM_DefaultFrameWidth);
  if (name == "scrollBar") return s->pixelMetric(QStyle::PM_ScrollBarExtent);
  return 0;
}

QIcon DefaultTheme::Icon(const QString& name) const {
  // Registering first lets the icon lookup find the shipped icons even when SetTheme has never
  // run.
  registerIconTheme();
  return QIcon::fromTheme(name);
}

QColor VelmoraTheme::Color(const QString& name, ThemeVariant) const {
  return fromPalette(lightPalette(), name);
}

QPalette VelmoraTheme::Palette() const {
  return lightPalette();
}

void registerIconTheme() {
  static std::once_flag once;
  // This runs once per process even if several threads ask. The resource path is prepended, so it
  // is searched before the system icon paths.
  std::call_once(once, [] {
    initVelmoraResources();
    auto paths = QIcon::themeSearchPaths();
    paths.prepend(QStringLiteral(":/icons"));
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(QStringLiteral("velmora"));
  });
}

void SetTheme(QApplication& app, std::shared_ptr<const Theme> theme) {
  registerIconTheme();
  app.setPalette(theme->Palette());
  installed().store(std::move(theme));
}

std::shared_ptr<const Theme> CurrentTheme() {
  auto t = installed().load();
  if (!t) {
    static const auto fallback = std::make_shared<const DefaultTheme>();
    return fallback;
  }
  return t;
}

}  // namespace velmora::gui
