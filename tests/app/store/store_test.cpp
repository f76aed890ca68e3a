#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <unistd.h>

#include "app/store/settingsstore.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

QString TempIni(const char* tag) { return QString::fromStdString(qptest::TempPath(std::string("store-") + tag, ".ini")); }

TEST(SettingsStore, RoundTripsTheFifteenKeysButNotDpi) {
  const QString path = TempIni("roundtrip");
  QFile::remove(path);
  TBatchSettings a;
  a.jpegquality = "90";
  a.dotsperinch = "300";
  a.resizingmethod = "1/3x";
  a.savein = "/tmp/Ünïcode out/";
  a.copyrighttag = "© 2026 Quire";
  a.progressivejpeg = "true";
  a.classictiff = "true";
  ASSERT_TRUE(TSettingsStore(path).Save(a));

  TBatchSettings b;
  TSettingsStore(path).Load(b);
  EXPECT_EQ(b.jpegquality, "90");
  EXPECT_EQ(b.resizingmethod, "1/3x");
  EXPECT_EQ(b.savein, a.savein);
  EXPECT_EQ(b.copyrighttag, a.copyrighttag);
  EXPECT_EQ(b.progressivejpeg, "true");
  EXPECT_EQ(b.classictiff, "true");
  EXPECT_EQ(b.dotsperinch, "150");

  QSettings ini(path, QSettings::IniFormat);
  ini.beginGroup("quirepage2");
  EXPECT_EQ(ini.childKeys().size(), 21);
  EXPECT_EQ(ini.value("resizingmethod.ItemIndex").toString(), "5");
  EXPECT_EQ(ini.value("jpegquality.Value").toString(), "90");
  EXPECT_FALSE(ini.contains("dotsperinch.Value"));
  QFile::remove(path);
}

TEST(SettingsStore, MissingKeysKeepDefaults) {
  const QString path = TempIni("missing");
  QFile::remove(path);
  {
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue("quirepage2/zeropadding.Value", "2");
    ini.setValue("quirepage2/tiffcompression.ItemIndex", "9");  // selects nothing
  }
  TBatchSettings s;
  const auto warnings = TSettingsStore(path).Load(s);
  EXPECT_EQ(s.zeropadding, "2");
  EXPECT_EQ(s.tiffcompression, "None");  // first choice
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("tiffcompression.ItemIndex=\"9\" in " + path.toStdString()), std::string::npos)
      << warnings[0];
  EXPECT_EQ(s.multitifffilename, "merged.tif");
  QFile::remove(path);
}

}  // namespace
}  // namespace quire
