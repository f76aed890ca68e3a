/*
 * Tests TSettingsStore and TIniFile on INI files at scratch paths, using Qt's QSettings as an
 * independent reader and writer. The tests save and reload a TBatchSettings and check which keys
 * land in the quirepage2 group and how choices are stored by index. They check that missing keys
 * keep their defaults and that a bad index falls back to the first choice with a warning naming
 * the file. They also check that awkward texts pass both ways between TIniFile and QSettings, and
 * that Save keeps unrelated content while Unknown reports the lines it cannot use.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <unistd.h>

#include <fstream>

#include "app/store/inifile.h"
#include "app/store/settingsstore.h"
#include "tests/support/scratch.h"

namespace quire {
namespace {

// Each tag gets its own .ini path, so tests do not share files.
QString TempIni(const char* tag) { return QString::fromStdString(qptest::TempPath(std::string("store-") + tag, ".ini")); }

TEST(SettingsStore, RoundTripsTheFifteenKeysButNotDpi) {
  const QString path = TempIni("roundtrip");
  // A file left by an earlier run would otherwise feed values into the load.
  QFile::remove(path);
  TBatchSettings a;
  a.jpegquality = "90";
  a.dotsperinch = "300";
  a.resizingmethod = "1/3x";
  a.savein = "/tmp/Ünïcode out/";
  a.copyrighttag = "© 2026 Quire";
  a.progressivejpeg = "true";
  a.classictiff = "true";
  ASSERT_TRUE(TSettingsStore(path.toStdString()).Save(a));

  TBatchSettings b;
  TSettingsStore(path.toStdString()).Load(b);
  EXPECT_EQ(b.jpegquality, "90");
  EXPECT_EQ(b.resizingmethod, "1/3x");
  EXPECT_EQ(b.savein, a.savein);
  EXPECT_EQ(b.copyrighttag, a.copyrighttag);
  EXPECT_EQ(b.progressivejpeg, "true");
  EXPECT_EQ(b.classictiff, "true");
  // dotsperinch has no store key, so the reloaded value is its default "150", not the saved "300".
  EXPECT_EQ(b.dotsperinch, "150");

  QSettings ini(path, QSettings::IniFormat);
  ini.beginGroup("quirepage2");
  // Choice items are written under ItemIndex ("1/3x" is index 5), and booleans under a State key.
  EXPECT_EQ(ini.childKeys().size(), 22);
  EXPECT_EQ(ini.value("resizingmethod.ItemIndex").toString(), "5");
  EXPECT_EQ(ini.value("jpegquality.Value").toString(), "90");
  EXPECT_EQ(ini.value("shrinkonload.State").toString(), "true");
  EXPECT_FALSE(ini.contains("dotsperinch.Value"));
  QFile::remove(path);
}

TEST(SettingsStore, MissingKeysKeepDefaults) {
  const QString path = TempIni("missing");
  QFile::remove(path);
  {
    QSettings ini(path, QSettings::IniFormat);
    ini.setValue("quirepage2/zeropadding.Value", "2");
    // Index 9 is past the end of the compression choices.
    ini.setValue("quirepage2/tiffcompression.ItemIndex", "9");  // selects nothing
  }
  TBatchSettings s;
  const auto warnings = TSettingsStore(path.toStdString()).Load(s);
  EXPECT_EQ(s.zeropadding, "2");
  // A refused index selects the first choice and warns once, quoting key, text and path.
  EXPECT_EQ(s.tiffcompression, "None");  // first choice
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("tiffcompression.ItemIndex=\"9\" in " + path.toStdString()), std::string::npos)
      << warnings[0];
  // Keys absent from the file leave their defaults in place.
  EXPECT_EQ(s.multitifffilename, "merged.tif");
  QFile::remove(path);
}

// Stores written by Qt's settings class (earlier versions of the window) read back
// the same texts, and ours read the same in Qt: the two INI forms agree.
TEST(SettingsStore, TextsSurviveBetweenOurIniFilesAndQtsBothWays) {
  // These texts cover blanks, separators, quotes, backslashes, a leading @, control characters,
  // non-ASCII and INI comment characters. Every one must read back identically through both
  // readers.
  const std::vector<std::string> texts = {
      "plain", "", " outer blanks ", "a,b;c=d", "quote \" and back\\slash", "@at start", "@@two",
      "tab\tnew\nline", "\x01" "0ctl then digit", "© 2026 Ünïcode ✓", "%percent%", "[brackets]", "#hash", ";semi",
  };
  const QString qtPath = TempIni("qt"), ourPath = TempIni("ours");
  QFile::remove(qtPath);
  QFile::remove(ourPath);
  {
    QSettings qt(qtPath, QSettings::IniFormat);
    TIniFile ours;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string key = "k" + std::to_string(i) + ".Value";
      qt.setValue("quirepage2/" + QString::fromStdString(key), QString::fromStdString(texts[i]));
      ours.Set("quirepage2", key, texts[i]);
    }
    // sync writes the QSettings data to disk before the block closes and TIniFile loads the file.
    qt.sync();
    std::string error;
    ASSERT_TRUE(ours.Save(ourPath.toStdString(), error)) << error;
  }
  TIniFile fromQt;
  std::string error;
  ASSERT_TRUE(TIniFile::Load(qtPath.toStdString(), fromQt, error)) << error;
  // An empty problem list means TIniFile accepted every line Qt wrote.
  EXPECT_TRUE(fromQt.Problems().empty());
  QSettings qtReads(ourPath, QSettings::IniFormat);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string key = "k" + std::to_string(i) + ".Value";
    SCOPED_TRACE(texts[i]);
    const std::string* v = fromQt.Find("quirepage2", key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, texts[i]);
    EXPECT_EQ(qtReads.value("quirepage2/" + QString::fromStdString(key)).toString().toStdString(), texts[i]);
  }
  QFile::remove(qtPath);
  QFile::remove(ourPath);
}

TEST(SettingsStore, SaveKeepsOtherContentAndUnknownNamesWhatIsNotASetting) {
  const QString path = TempIni("unknown");
  {
    std::ofstream f(path.toStdString());
    f << "[General]\nother=1\n\n[quirepage2]\njpegqualty.Value=90\ncopyrighttag.Value=mine\nno equals here\n";
  }
  const TSettingsStore store(path.toStdString());
  const auto unknown = store.Unknown();
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_NE(unknown[0].find("line 7: no '='"), std::string::npos) << unknown[0];
  EXPECT_NE(unknown[1].find("line 5: unknown setting jpegqualty.Value"), std::string::npos) << unknown[1];
  EXPECT_EQ(unknown[1].rfind(path.toStdString(), 0), 0u) << unknown[1];

  TBatchSettings s;
  store.Load(s);
  EXPECT_EQ(s.copyrighttag, "mine");
  s.jpegquality = "33";
  ASSERT_TRUE(store.Save(s));
  QSettings qt(path, QSettings::IniFormat);
  EXPECT_EQ(qt.value("other").toString(), "1");
  EXPECT_EQ(qt.value("quirepage2/jpegquality.Value").toString(), "33");
  EXPECT_EQ(qt.value("quirepage2/copyrighttag.Value").toString(), "mine");

  // Unknown reads the rewritten file again, so the missing quirepage2 section is now reported.
  std::ofstream(path.toStdString()) << "[elsewhere]\ncopyrighttag.Value=x\n";
  ASSERT_EQ(store.Unknown().size(), 1u);
  EXPECT_NE(store.Unknown()[0].find("no [quirepage2] section"), std::string::npos);
  QFile::remove(path);
}

}  // namespace
}  // namespace quire
