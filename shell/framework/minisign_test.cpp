/*
 * Tests the minisign parsers and verify() with signatures from the installed minisign tool and
 * from a libsodium signer in the test fixtures. Each signer signs the same package. A table of
 * cases then changes one thing at a time (a package byte, the key, the trusted comment, the
 * version) and matches the refusal reason by substring. Further tests flip single characters of a
 * good signature file and feed malformed keys and signature texts to the parsers.
 */
#include "shell/framework/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "shell/framework/app.h"
#include "tests/support/release_fixtures.h"

namespace fw::minisign {
namespace {

using ::testing::HasSubstr;

const std::string kPackage = "package bytes \x01\x02\x03 and more";

void expect_verified(const std::string& pubkey, const std::string& signature,
                     const std::string& package, const std::string& version) {
  // Parsing and verifying happen in one expression, so a parse failure fails the expectation just
  // as a verification failure does.
  EXPECT_NO_THROW(verify(package, parse_signature(signature), parse_public_key(pubkey), version));
}

// The reason verification gives, or nullopt when it passed.
std::optional<std::string> refusal(const std::string& pubkey, const std::string& signature,
                                   const std::string& package, const std::string& version) {
  // Only fw::Error is caught; any other exception escapes and fails the test.
  try {
    verify(package, parse_signature(signature), parse_public_key(pubkey), version);
    return std::nullopt;
  } catch (const Error& e) {
    return std::string(e.what());
  }
}

// Finds the start of line `line`, counting from zero, by skipping that many newlines. It then
// swaps the character at `column` between A and B, so the character always changes whatever it
// was.
std::string flip_line_char(std::string text, int line, std::size_t column) {
  std::size_t pos = 0;
  for (int i = 0; i < line; ++i) pos = text.find('\n', pos) + 1;
  char& c = text[pos + column];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

TEST(MinisignVerify, SignaturesOfTheRealToolAndOfLibsodium) {
  std::optional<corvane_test::MinisignTool> tool = corvane_test::MinisignTool::generate();
  // The real tool is required: without it this test fails rather than being skipped.
  ASSERT_TRUE(tool) << "minisign is not installed (scripts/setup)";
  const corvane_test::SodiumSigner sodium;
  const corvane_test::SodiumSigner other;

  struct Signer {
    const char* name;
    std::string pubkey;
    // The bool asks for the legacy form, which is signed over the raw package instead of over its
    // digest.
    std::function<std::string(const std::string&, const std::string&, bool)> sign;
  };
  const Signer signers[] = {
      {"minisign", tool->pubkey_setting(),
       [&](const std::string& d, const std::string& c, bool l) { return tool->sign(d, c, l); }},
      {"libsodium", sodium.pubkey_setting(),
       [&](const std::string& d, const std::string& c, bool l) { return sodium.sign(d, c, l); }},
  };
  for (const Signer& s : signers) {
    SCOPED_TRACE(s.name);
    const std::string good = s.sign(kPackage, "version:3.0.0", false);
    expect_verified(s.pubkey, good, kPackage, "3.0.0");
    // The version token sits here between other tokens, separated by a space on one side and a tab
    // on the other.
    expect_verified(s.pubkey, s.sign(kPackage, "timestamp:1 version:3.0.0\tfile:x", false),
                    kPackage, "3.0.0");

    struct Case {
      const char* what;
      std::string pubkey;
      std::string signature;
      std::string package;
      std::string version;
      const char* reason;
    };
    std::string tampered = kPackage;
    // Flipping the low bit keeps the package the same length, so only the digest check can catch
    // the change.
    tampered[5] ^= 0x01;
    // The trusted comment edited after signing: the global signature no longer holds.
    std::string edited = good;
    // The case below asks for 3.0.1, so the version check would pass and the refusal must come
    // from the global signature.
    edited.replace(edited.find("version:3.0.0"), 13, "version:3.0.1");
    // Each case breaks one thing against a good signature. Reasons are matched by substring, so
    // the full message may carry more text.
    const Case cases[] = {
        {"tampered byte", s.pubkey, good, tampered, "3.0.0", "does not match its signature"},
        {"other key", other.pubkey_setting(), good, kPackage, "3.0.0", "another key"},
        {"edited trusted comment", s.pubkey, edited, kPackage, "3.0.1", "trusted comment"},
        {"signed as another version", s.pubkey, good, kPackage, "3.1.0", "signed as version 3.0.0"},
        {"no version in the comment", s.pubkey, s.sign(kPackage, "timestamp:1", false), kPackage,
         "3.0.0", "names no version"},
        {"a second, other version", s.pubkey,
         s.sign(kPackage, "version:3.0.0 version:2.0.0", false), kPackage, "3.0.0",
         "signed as version 2.0.0"},
        {"prefix of the version", s.pubkey, s.sign(kPackage, "version:3.0.0-rc1", false), kPackage,
         "3.0.0", "signed as version 3.0.0-rc1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::optional<std::string> reason =
          refusal(c.pubkey, c.signature, c.package, c.version);
      // ASSERT returns from the test when a case was accepted, so *reason is never read from an
      // empty optional.
      ASSERT_TRUE(reason);
      EXPECT_THAT(*reason, HasSubstr(c.reason));
    }

    // The legacy form signs the whole package unhashed; it is refused before any check.
    try {
      // parse_signature alone must throw here; this signature never reaches verify().
      parse_signature(s.sign(kPackage, "version:3.0.0", true));
      ADD_FAILURE() << "legacy signature accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("legacy"));
    }
  }
}

TEST(MinisignVerify, SignatureBytesOutOfPlaceAreRefused) {
  const corvane_test::SodiumSigner signer;
  const std::string good = signer.sign(kPackage, "version:3.0.0", false);
  // Line 1 holds algorithm, key id and signature; line 3 the global signature.
  EXPECT_TRUE(refusal(signer.pubkey_setting(), flip_line_char(good, 1, 40), kPackage, "3.0.0"));
  EXPECT_TRUE(refusal(signer.pubkey_setting(), flip_line_char(good, 3, 10), kPackage, "3.0.0"));
  // The untouched file still verifies, so the refusals above come from the flipped characters.
  EXPECT_FALSE(refusal(signer.pubkey_setting(), good, kPackage, "3.0.0"));
}

TEST(MinisignParse, MalformedKeysAndSignatures) {
  const corvane_test::SodiumSigner signer;
  // The empty key must give the no-key message checked below; each of the others must throw some
  // fw::Error.
  const char* keys[] = {
      "",
      "not base64 at all!",
      "dW50cnVzdGVkIGNvbW1lbnQ6IG9ubHkgb25lIGxpbmU=",  // "untrusted comment: only one line"
      // The bare key line the tool prints, not the build setting's whole-file form.
      "RWRzEviqC3T4bseSykdAgi9IErlpmYqAGLS9G98iJGXkLM/AmuZc3AbW",
  };
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    EXPECT_THROW(parse_public_key(key), Error);
  }
  // If nothing is thrown, this block ends silently; EXPECT_THROW above already covers that case.
  try {
    parse_public_key("");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "this build has no release-signing key");
  }
  EXPECT_THROW(parse_public_key(corvane_test::pubkey_setting_of(
                   "untrusted comment: x\nRWRzEviqC3T4bseSykdAgi9IErlpmYqAGLS9G98iJGXk\n")),
               Error);  // a key line of the wrong length
  const std::string setting = signer.pubkey_setting();
  EXPECT_NO_THROW(parse_public_key(setting));
  // Surrounding blanks and a line end are trimmed before decoding.
  EXPECT_NO_THROW(parse_public_key("  " + setting + "\n"));

  const std::string good = signer.sign(kPackage, "version:3.0.0", false);
  const std::string bad_signatures[] = {
      "", good.substr(0, good.rfind('\n', good.size() - 2)),                 // three lines
      "untrusted comment: x\nRUQ=\ntrusted comment: version:3.0.0\nAAAA\n",  // short
      std::string(good).replace(good.find("trusted comment: "), 1, "T"),     // no trusted line
  };
  for (const std::string& text : bad_signatures) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_signature(text), Error);
  }
  // Carriage returns and trailing blank lines of a file edited elsewhere are no harm.
  std::string crlf;
  // Each LF becomes CRLF, and the "\n" appended below adds a trailing blank line.
  for (char c : good) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_NO_THROW(
      verify(kPackage, parse_signature(crlf + "\n"), parse_public_key(setting), "3.0.0"));
}

}  // namespace
}  // namespace fw::minisign
