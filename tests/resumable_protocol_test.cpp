// The resumable-upload protocol's pure pieces: header and metadata parsing, ids, the state
// record, HTTP dates, and the digests and Base64 that the platform takes from its libraries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/resumable/headers.h"
#include "app/resumable/id.h"
#include "app/resumable/record.h"
#include "platform/platform.h"

namespace {

TEST(ResumableHeaders, NumbersAreDigitsOnlyUpTo2To63) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"100", 100},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"5, 5", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseProtocolNumber(text), want) << text;
}

TEST(ResumableHeaders, MetadataIsUniqueKeysWithStrictBase64Values) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::optional<Pairs>> cases[] = {
      {"filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==,is_confidential",
       Pairs{{"filename", "world_domination_plan.pdf"}, {"is_confidential", ""}}},
      {"a YQ==, b Yg==", Pairs{{"a", "a"}, {"b", "b"}}},
      {"empty ", Pairs{{"empty", ""}}},
      {"name YQBi", Pairs{{"name", std::string("a\0b", 3)}}},
      {"filename Li4vLi4vZXRjL3Bhc3N3ZA==", Pairs{{"filename", "../../etc/passwd"}}},
      {"filename not-base64", std::nullopt},
      {"filename YQ", std::nullopt},
      {"filename YQ= =", std::nullopt},
      {"filename  YQ==", std::nullopt},
      {"a YQ==,a Yg==", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"filename YQ==,,a", std::nullopt},
      {"ke\ny YQ==", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = ParseMetadata(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) continue;
    Pairs pairs;
    for (const MetadataPair& pair : *got) pairs.emplace_back(pair.Key, pair.Value);
    EXPECT_EQ(pairs, *want);
  }
  EXPECT_EQ(MetadataValue(*ParseMetadata("a YQ==,filename Yg=="), "filename"), "b");
  EXPECT_EQ(MetadataValue(*ParseMetadata("a YQ=="), "filename"), "");
}

TEST(ResumableHeaders, ChecksumsNameSha1OrSha256AndADigestOfItsLength) {
  const auto sha1 = ParseChecksum("sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=");
  ASSERT_TRUE(sha1);
  EXPECT_EQ(sha1->Kind, platform::HashKind::Sha1);
  EXPECT_EQ(sha1->Digest.size(), 20u);
  const auto sha256 = ParseChecksum("sha256 uU0nuZNNPgilLlLX2n2r+sSE7+N6U4DukIj3rOLvzek=");
  ASSERT_TRUE(sha256);
  EXPECT_EQ(sha256->Kind, platform::HashKind::Sha256);
  for (const char* bad :
       {"md5 XrY7u+Ae7tCTyyK7j1rNww==", "SHA1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=",
        "sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0", "sha1", "sha1 ",
        "sha256 Kq5sNclPz7QV2+lfQIuc6R7oRu0=", "sha1  Kq5sNclPz7QV2+lfQIuc6R7oRu0="}) {
    EXPECT_FALSE(ParseChecksum(bad)) << bad;
  }
}

TEST(ResumableHeaders, ConcatIsPartialOrFinalWithUrls) {
  EXPECT_EQ(ParseConcat("partial")->Kind, ConcatKind::Partial);
  const auto final = ParseConcat("final;/u.cgi/a http://h:8080/u.cgi/b");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Kind, ConcatKind::Final);
  EXPECT_EQ(final->Urls, (std::vector<std::string>{"/u.cgi/a", "http://h:8080/u.cgi/b"}));
  for (const char* bad : {"", "partial ", "Partial", "final", "final;", "final; ", "both"}) {
    EXPECT_FALSE(ParseConcat(bad)) << bad;
  }
}

TEST(ResumableHeaders, AnUploadUrlIsTheProgramsOwnPathAndOneId) {
  const std::string id(32, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/cgi-bin/u.cgi/" + id, id},
      {"http://localhost:8080/cgi-bin/u.cgi/" + id, id},
      {"https://example.org/cgi-bin/u.cgi/" + id, id},
      {"/cgi-bin/other.cgi/" + id, std::nullopt},
      {"/elsewhere/cgi-bin/u.cgi/" + id, std::nullopt},
      {"/cgi-bin/u.cgi/" + id + "/", std::nullopt},
      {"/cgi-bin/u.cgi/../" + id, std::nullopt},
      {"/cgi-bin/u.cgi/%2e%2e/" + id, std::nullopt},
      {"/cgi-bin/u.cgi/" + id.substr(1), std::nullopt},
      {"/cgi-bin/u.cgi" + id, std::nullopt},
      {"http://localhost", std::nullopt},
      {"ftp://h/cgi-bin/u.cgi/" + id, std::nullopt},
  };
  for (const auto& [url, want] : cases)
    EXPECT_EQ(IdOfUploadUrl(url, "/cgi-bin/u.cgi"), want) << url;
}

TEST(ResumableHeaders, HeaderSafeTextHasNoControlCharacters) {
  EXPECT_TRUE(IsHeaderSafe("final;/a /b"));
  for (const char* bad : {"a\rb", "a\nb", "a\tb", "\x7f"}) EXPECT_FALSE(IsHeaderSafe(bad));
  EXPECT_FALSE(IsHeaderSafe(std::string("a\0b", 3)));
}

TEST(ResumableHeaders, HttpDatesAreImfFixdates) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(1403712000), "Wed, 25 Jun 2014 16:00:00 GMT");
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(HttpDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(ResumableIds, IdsAre32LowerCaseHexDigitsAndFresh) {
  const std::string a = NewUploadId();
  const std::string b = NewUploadId();
  EXPECT_TRUE(IsUploadId(a)) << a;
  EXPECT_NE(a, b);
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
        std::string(31, 'a') + "g", std::string(31, 'a') + "/", std::string()}) {
    EXPECT_FALSE(IsUploadId(bad)) << bad;
  }
}

TEST(ResumableRecord, EveryRecordReadsBackAsItWasWritten) {
  UploadRecord deferred;
  deferred.Offset = 7;
  deferred.Expires = 1700000000;
  UploadRecord done;
  done.Length = 11;
  done.Offset = 11;
  done.Metadata = "filename YS50eHQ=";
  done.Concat = "final;/u.cgi/" + std::string(32, 'a');
  done.Expires = 1;
  done.Key = 123456;
  done.Companion = "upload.vbs?file=%61&key=%31";
  for (const UploadRecord& record : {deferred, done, UploadRecord{}}) {
    const auto back = ParseRecord(FormatRecord(record));
    ASSERT_TRUE(back) << FormatRecord(record);
    EXPECT_EQ(FormatRecord(*back), FormatRecord(record));
    EXPECT_EQ(back->Length, record.Length);
    EXPECT_EQ(back->Key, record.Key);
  }
  EXPECT_EQ(FormatRecord(done),
            "length=11\noffset=11\nmetadata=filename YS50eHQ=\nconcat=final;/u.cgi/" +
                std::string(32, 'a') +
                "\nexpires=1\nkey=123456\ncompanion=upload.vbs?file=%61&key=%31\n");
}

TEST(ResumableRecord, ADamagedRecordIsNotRead) {
  for (const char* bad : {"length=5\n", "offset=x\nexpires=1\n", "offset=1\nexpires=1",
                          "offset=6\nlength=5\nexpires=1\n", "offset=1\ncolour=red\n",
                          "offset=1\nkey=1000000\n", "offset=1\nnothing\n"}) {
    EXPECT_FALSE(ParseRecord(bad)) << bad;
  }
}

TEST(PlatformCrypto, DigestsAndBase64ComeOutAsTheirStandardsSay) {
  const auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes)
      out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
  };
  platform::Hash sha1(platform::HashKind::Sha1);
  sha1.Add("hello ");
  sha1.Add("world");
  EXPECT_EQ(hex(sha1.Finish()), "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed");
  platform::Hash sha256(platform::HashKind::Sha256);
  EXPECT_EQ(hex(sha256.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"+/+/", "\xfb\xff\xbf"},
      {"YQ", std::nullopt},
      {"YQ===", std::nullopt},
      {"====", std::nullopt},
      {"Y Q==", std::nullopt},
      {"YQ==\n", std::nullopt},
      {"Y-_=", std::nullopt},
      {"=YQ=", std::nullopt},
      {"YR==", std::nullopt},
      {"MQ1=", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(platform::Base64Decode(text), want) << text;
}

}  // namespace
