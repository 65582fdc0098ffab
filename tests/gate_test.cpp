// The gate's rules and settings: the [accept], [check] and [handoff] keys with their bad forms,
// the extension and type rules, the command's words, and what a check is told and shows.
#include <gtest/gtest.h>

#include "cgi/accept.h"
#include "cgi/file_check.h"
#include "cgi/settings.h"
#include "platform/failure.h"

namespace {

// A single text covers the accepted forms: blanks and commas, alone or together, separate list
// entries, and upper case folds to lower, so "PNG, jpg  pdf" gives png, jpg and pdf.
TEST(GateSettings, ReadsTheKeys) {
  const Settings s = ParseSettings(
      "[accept]\nExtensions = PNG, jpg  pdf\nTypes = image/PNG application/pdf, text/*\n"
      "[check]\nCommand = \"C:\\Program Files\\ClamAV\\clamdscan.exe\" --no-summary -\n"
      "CreationCommand = /usr/local/bin/may-upload\nTimeout = 2m\n"
      "[handoff]\nDigest = sha256\n",
      "upload.ini");
  EXPECT_EQ(s.AcceptExtensions, (std::vector<std::string>{"png", "jpg", "pdf"}));
  EXPECT_EQ(s.AcceptTypes, (std::vector<std::string>{"image/png", "application/pdf", "text/*"}));
  // The double quotes group a path with a blank into one word and are dropped. Backslashes inside
  // them stand for themselves and do not escape what follows.
  EXPECT_EQ(s.CheckCommand, (std::vector<std::string>{"C:\\Program Files\\ClamAV\\clamdscan.exe",
                                                      "--no-summary", "-"}));
  EXPECT_EQ(s.CheckCreationCommand, (std::vector<std::string>{"/usr/local/bin/may-upload"}));
  // 2m is 2 x 60 = 120 seconds; the empty text further down shows the default of 30 when the key
  // is absent.
  EXPECT_EQ(s.CheckTimeoutSeconds, 120);
  EXPECT_TRUE(s.DigestInHandOff);
  EXPECT_EQ(ParseSettings("", "upload.ini").CheckTimeoutSeconds, 30);
}

TEST(GateSettings, ReportsABadValue) {
  // An empty value has its own wording, "the value is empty, not ...", while other values are
  // quoted as written. That is why the unclosed command shows two quotes in a row: one from the
  // message, one from the value.
  const std::pair<std::string, std::string> cases[] = {
      {"[accept]\nExtensions = .png\n",
       "key Extensions: the value \".png\" is not a list of extensions without dots (png jpg pdf)"},
      {"[accept]\nExtensions =\n",
       "key Extensions: the value is empty, not a list of extensions without dots (png jpg pdf)"},
      {"[accept]\nExtensions = png a/b\n",
       "key Extensions: the value \"png a/b\" is not a list of extensions without dots (png jpg "
       "pdf)"},
      {"[accept]\nTypes = image\n",
       "key Types: the value \"image\" is not a list of media types (image/png application/pdf "
       "image/*)"},
      {"[accept]\nTypes = */*\n",
       "key Types: the value \"*/*\" is not a list of media types (image/png application/pdf "
       "image/*)"},
      {"[check]\nCommand = \"/bin/x\n",
       "key Command: the value \"\"/bin/x\" is not a command (a program and its arguments, a word "
       "with blanks in double quotes)"},
      {"[check]\nCommand =\n",
       "key Command: the value is empty, not a command (a program and its arguments, a word with "
       "blanks in double quotes)"},
      {"[check]\nTimeout = 0\n",
       "key Timeout: the value \"0\" is not a duration above zero (digits with s, m, h or d)"},
      {"[handoff]\nDigest = md5\n", "key Digest: the value \"md5\" is not sha256"},
  };
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(text);
    try {
      ParseSettings(text, "upload.ini");
      // Reached when the bad value raised nothing. ADD_FAILURE does not end the test, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.description(), "Type mismatch - upload.ini line 2");
      EXPECT_EQ(f.detail(), detail);
    }
  }
}

TEST(GateRules, CommandWords) {
  // No value and an empty list are different results: an unclosed quote gives nullopt, an empty
  // text gives zero words. Quotes may also close in the middle of a word, which then goes on, and
  // "" alone makes an empty word.
  const std::pair<std::string, std::optional<std::vector<std::string>>> cases[] = {
      {"a b\tc", std::vector<std::string>{"a", "b", "c"}},
      {"  \"C:\\Program Files\\x.exe\"  -",
       std::vector<std::string>{"C:\\Program Files\\x.exe", "-"}},
      {"\"C:\\Program Files\"\\x.exe", std::vector<std::string>{"C:\\Program Files\\x.exe"}},
      {"a \"\" b", std::vector<std::string>{"a", "", "b"}},
      {"", std::vector<std::string>{}},
      {"a \"b", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SplitCommandWords(text), want) << text;
}

TEST(GateRules, ExtensionsAndTypes) {
  // The text after the last dot decides, so a.png.exe is an exe. "a." has an empty extension while
  // README has none, and a trailing blank stays part of the extension, so "png " differs from
  // "png".
  const std::pair<std::string, std::optional<std::string>> extensions[] = {
      {"a.PNG", "png"},   {"a.png.exe", "exe"},     {"a.exe.png", "png"},    {"a.", ""},
      {"a.png ", "png "}, {"README", std::nullopt}, {".profile", "profile"},
  };
  for (const auto& [name, want] : extensions) EXPECT_EQ(LastExtension(name), want) << name;

  const std::tuple<std::string, std::string, bool> types[] = {
      {"image/png", "image/png", true},   {"image/png", "image/*", true},
      {"image/png", "image/jpeg", false}, {"imagex/png", "image/*", false},
      {"image/", "image/*", false},       {"text/plain", "text/plain; charset=x", false},
  };
  for (const auto& [type, entry, want] : types) {
    EXPECT_EQ(TypeMatches(type, entry), want) << type << " " << entry;
  }
}

TEST(GateRules, WhatACheckIsToldAndShows) {
  EXPECT_EQ(MetadataVariable("filename"), "UPLOAD_META_FILENAME");
  EXPECT_EQ(MetadataVariable("file-type.2"), "UPLOAD_META_FILE_TYPE_2");
  // The replacement works on bytes: this character is two bytes in UTF-8, so it becomes two
  // underscores.
  EXPECT_EQ(MetadataVariable("n\xC3\xA4me"), "UPLOAD_META_N__ME");
  // The length is given because the literal starts with a zero byte, where the constructor from a
  // plain C string would stop.
  EXPECT_EQ(HexOf(std::string("\x00\xab\xff", 3)), "00abff");

  EXPECT_EQ(CheckMessage("stream: Eicar FOUND\r\nsecond\n"), "stream: Eicar FOUND");
  EXPECT_EQ(CheckMessage(""), "");
  const std::string longLine = std::string(kCheckMessageBytes - 1, 'a') + "\xC3\xA4" + "tail";
  // The cut falls inside the two bytes of a UTF-8 character: the character goes whole.
  EXPECT_EQ(CheckMessage(longLine), std::string(kCheckMessageBytes - 1, 'a'));
  // One-byte characters can be cut exactly at the limit, unlike the case above, which ends one
  // byte short of it.
  EXPECT_EQ(CheckMessage(std::string(500, 'b')), std::string(kCheckMessageBytes, 'b'));
}

}  // namespace
