/*
 * Tests the theme module: VelmoraTheme colours, sizes, fonts and icons, the shipped logo and tray
 * icons, the text-label helpers and withAlpha. SetTheme changes application-wide state, so
 * ThemeTest saves the palette when it is constructed and, in TearDown, restores that palette and
 * installs a DefaultTheme. That keeps later tests from seeing a theme left behind by an earlier
 * one.
 */
#include "gui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "gui/text_objects.h"

namespace velmora::gui {
namespace {

// Restores the application's palette and theme after a test that installs one.
class ThemeTest : public ::testing::Test {
protected:
  // Puts back the palette captured at construction, then a DefaultTheme.
  void TearDown() override {
    qApp->setPalette(saved_);
    SetTheme(*qApp, std::make_shared<DefaultTheme>());
  }

private:
  // Captured before the test body changes the application palette.
  QPalette saved_ = QApplication::palette();
};

// Grey 0x20 window colour, white text and a near-black base; a theme that followed this palette
// would give dark backgrounds.
QPalette darkPalette() {
  QPalette p(QColor(0x20, 0x20, 0x20));
  p.setColor(QPalette::WindowText, Qt::white);
  p.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
  return p;
}

TEST_F(ThemeTest, VelmoraThemeIsLightWhateverTheSystemPrefers) {
  qApp->setPalette(darkPalette());  // a system in dark mode
  SetTheme(*qApp, std::make_shared<VelmoraTheme>());
  auto theme = CurrentTheme();
  // Both variants must give light backgrounds (lightness above 200) and dark text (below 60).
  for (auto variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    EXPECT_GT(theme->Color("background", variant).lightness(), 200);
    EXPECT_GT(theme->Color("inputBackground", variant).lightness(), 200);
    EXPECT_LT(theme->Color("foreground", variant).lightness(), 60);
  }
  EXPECT_EQ(theme->Color("background", ThemeVariant::Dark), theme->Color("background", ThemeVariant::Light));
  // Installing the theme also lightens the application palette itself.
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 200);
  // An unknown colour name falls back to the foreground colour.
  EXPECT_EQ(theme->Color("noSuchColour", ThemeVariant::Light),
            theme->Color("foreground", ThemeVariant::Light));
}

TEST_F(ThemeTest, FontsAndSizesAreTheDefaults) {
  VelmoraTheme theme;
  // The text size matches the application font, and an unknown size name gives 0.
  EXPECT_EQ(theme.Size("text"), QApplication::font().pointSizeF());
  EXPECT_GT(theme.Size("iconInline"), 0);
  EXPECT_EQ(theme.Size("noSuchSize"), 0);
  EXPECT_TRUE(theme.Font({.bold = true}).bold());
  EXPECT_FALSE(theme.Font({}).bold());
  EXPECT_EQ(theme.Font({}).family(), QApplication::font().family());
}

// Each icon name must both resolve and render at 24x24; an unknown name yields a null icon.
TEST_F(ThemeTest, EveryIconTheWindowsUseIsShipped) {
  VelmoraTheme theme;
  for (const char* name : {"download", "mailForward", "help", "viewRefresh", "mediaReplay", "mediaStop",
                           "mediaPlay", "login", "arrowForward", "arrowBack", "arrowUp", "contentAdd",
                           "contentCopy", "confirm", "search", "documentCreate", "delete"}) {
    QIcon icon = theme.Icon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    EXPECT_FALSE(icon.pixmap(24, 24).isNull()) << name;
  }
  EXPECT_TRUE(theme.Icon("noSuchIcon").isNull());
}

TEST(ShippedImages, LogoAndTrayIconsLoad) {
  registerIconTheme();  // registers the built-in resources too
  QPixmap logo(":/logo.png");
  ASSERT_FALSE(logo.isNull());
  // The logo resource is expected at exactly 256 by 256 pixels.
  EXPECT_EQ(logo.size(), QSize(256, 256));
  for (const char* name : {"icon.ico", "iconWhite.ico"}) {
    QIcon icon(QString(VELMORA_RESOURCES_DIR "/assets/icons/") + name);
    auto sizes = icon.availableSizes();
    // Each .ico must carry both the 16 and 32 pixel sizes.
    EXPECT_TRUE(sizes.contains(QSize(16, 16)) && sizes.contains(QSize(32, 32))) << name;
    EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << name;
  }
}

TEST_F(ThemeTest, TextObjects) {
  SetTheme(*qApp, std::make_shared<VelmoraTheme>());
  auto theme = CurrentTheme();
  QColor fg = theme->Color("foreground", ThemeVariant::Light);
  double text = theme->Size("text");

  std::unique_ptr<QLabel> small(smallTextLabel("small"));
  QColor c = small->palette().color(QPalette::WindowText);
  EXPECT_EQ(c.alpha(), 150);
  // Masking with 0xffffff compares only the colour channels, since the small label's alpha
  // differs.
  EXPECT_EQ(c.rgb() & 0xffffff, fg.rgb() & 0xffffff);
  // The small label uses 0.8 of the text size; with 10 pt text it is 8 pt.
  EXPECT_DOUBLE_EQ(small->font().pointSizeF(), text * 0.8);
  EXPECT_FALSE(small->font().bold());
  EXPECT_EQ(small->text(), "small");

  std::unique_ptr<QLabel> bold(boldTextLabel("bold"));
  EXPECT_EQ(bold->palette().color(QPalette::WindowText).alpha(), 255);
  EXPECT_DOUBLE_EQ(bold->font().pointSizeF(), text);
  EXPECT_TRUE(bold->font().bold());

  std::unique_ptr<QLabel> plain(defaultTextLabel("plain"));
  EXPECT_EQ(plain->palette().color(QPalette::WindowText), withAlpha(fg, 255));
  EXPECT_FALSE(plain->font().bold());
}

TEST(WithAlpha, KeepsTheHighByteOfEachChannel) {
  // Channels are 16-bit here; withAlpha keeps the high byte, so 0x12ff gives 0x12 rather than
  // rounding up to 0x13.
  QColor c = QColor::fromRgba64(0x12ff, 0x3400, 0xfe01, 0x8000);
  QColor a = withAlpha(c, 77);
  EXPECT_EQ(a.red(), 0x12);
  EXPECT_EQ(a.green(), 0x34);
  EXPECT_EQ(a.blue(), 0xfe);
  EXPECT_EQ(a.alpha(), 77);
}

}  // namespace
}  // namespace velmora::gui
