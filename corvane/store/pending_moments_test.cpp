#include "corvane/store/pending_moments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

Value moment(const std::string& id, const std::string& title = "T") {
  return Value{
      {"id", id}, {"moment_type", "nudge"}, {"title", title}, {"message", "M"}, {"priority", 2}};
}

Value list_of(std::initializer_list<Value> items) {
  Value list = Value::array();
  for (const Value& v : items) list.push_back(v);
  return list;
}

std::string text_of(const fs::path& path) {
  return base::read_file(path, {2 * PENDING_MOMENTS_MAX_BYTES}).value_or("<missing>");
}

class PendingMomentsTest : public ::testing::Test {
 protected:
  PendingMomentsTest() { base::create_directories(home_.data_dir()); }

  corvane_test::TempHome home_;
  PendingMoments file_{home_.data_dir()};
};

TEST_F(PendingMomentsTest, AppendsKeepArrivalOrderInTheSpacedLayout) {
  file_.append(list_of({moment("m1", "Caf\u00e9"), moment("m2")}));
  file_.append(list_of({moment("m3"), moment("m4")}));

  EXPECT_EQ(text_of(file_.path()),
            "[{\"id\": \"m1\", \"moment_type\": \"nudge\", \"title\": \"Caf\\u00e9\", "
            "\"message\": \"M\", \"priority\": 2}, "
            "{\"id\": \"m2\", \"moment_type\": \"nudge\", \"title\": \"T\", \"message\": \"M\", "
            "\"priority\": 2}, "
            "{\"id\": \"m3\", \"moment_type\": \"nudge\", \"title\": \"T\", \"message\": \"M\", "
            "\"priority\": 2}, "
            "{\"id\": \"m4\", \"moment_type\": \"nudge\", \"title\": \"T\", \"message\": \"M\", "
            "\"priority\": 2}]");
}

TEST_F(PendingMomentsTest, OnlyTheNewestThousandAreKeptWithAWarning) {
  corvane_test::LogCapture log;
  Value first = Value::array();
  for (int i = 0; i < 998; ++i) first.push_back(moment(std::to_string(i)));
  EXPECT_EQ(file_.append(first).dropped, 0u);
  EXPECT_EQ(file_.append(list_of({moment("998"), moment("999")})).dropped, 0u);  // exactly 1000
  EXPECT_EQ(log.count("pending moments"), 0);

  const MomentsAppendResult result =
      file_.append(list_of({moment("1000"), moment("1001"), moment("1002")}));
  EXPECT_EQ(result.dropped, 3u);
  EXPECT_EQ(log.count("WARNING: Dropped the 3 oldest pending moments: at most 1000 are kept"), 1);
  const Value kept = *base::json::parse(text_of(file_.path()));
  ASSERT_EQ(kept.size(), MAX_PENDING_MOMENTS);
  EXPECT_EQ(kept.front()["id"], "3");
  EXPECT_EQ(kept.back()["id"], "1002");

  // One answer larger than the bound alone keeps its own newest.
  Value flood = Value::array();
  for (int i = 0; i < 1500; ++i) flood.push_back(moment("f" + std::to_string(i)));
  EXPECT_EQ(file_.append(flood).dropped, 1500u);
  const Value after = *base::json::parse(text_of(file_.path()));
  ASSERT_EQ(after.size(), MAX_PENDING_MOMENTS);
  EXPECT_EQ(after.front()["id"], "f500");
}

TEST_F(PendingMomentsTest, AnUnreadableFileIsMovedAsideAndTheNewMomentsKept) {
  for (const char* bad : {"[{\"id\": \"cut", "{\"id\": \"not a list\"}"}) {
    base::write_file_atomic(file_.path(), bad);
    const MomentsAppendResult result = file_.append(list_of({moment("new")}));

    ASSERT_TRUE(result.moved_aside.has_value()) << bad;
    EXPECT_EQ(result.moved_aside->to, file_.bad_path());
    EXPECT_EQ(text_of(file_.bad_path()), bad);
    const auto written = base::json::parse(text_of(file_.path()));
    ASSERT_TRUE(written.has_value()) << bad;
    EXPECT_EQ(*written, list_of({moment("new")})) << bad;
    base::remove_file(file_.path());
  }
}

TEST_F(PendingMomentsTest, MomentsThatAreNotAListChangeNothing) {
  file_.append(list_of({moment("m1")}));
  const std::string before = text_of(file_.path());

  EXPECT_THROW(file_.append(Value{{"id", "x"}}), PendingMomentsError);
  EXPECT_EQ(text_of(file_.path()), before);
}

TEST_F(PendingMomentsTest, AClaimTakesTheFileUntilItIsFinished) {
  EXPECT_FALSE(file_.claim().has_value());

  file_.append(list_of({moment("m1"), moment("m2")}));
  const auto claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->moments, list_of({moment("m1"), moment("m2")}));
  EXPECT_FALSE(fs::exists(file_.path()));
  EXPECT_TRUE(fs::exists(file_.claim_path()));

  // Moments that arrive while the claimed ones are being forwarded start a new file.
  file_.append(list_of({moment("m3")}));
  file_.finish_claim();
  EXPECT_FALSE(fs::exists(file_.claim_path()));
  EXPECT_EQ(file_.claim()->moments, list_of({moment("m3")}));
}

TEST_F(PendingMomentsTest, AnUnfinishedClaimIsForwardedAgainBeforeNewerMoments) {
  file_.append(list_of({moment("m1")}));
  ASSERT_TRUE(file_.claim().has_value());
  // The monitor ended here without forwarding; the service sent more in the meantime.
  file_.append(list_of({moment("m2")}));

  const auto again = file_.claim();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->moments, list_of({moment("m1"), moment("m2")}));
  EXPECT_FALSE(fs::exists(file_.path()));
}

// The file may have been written by something other than an append, or an unfinished claim and
// newer moments may add up to more than an append keeps: a claim hands over only the newest.
TEST_F(PendingMomentsTest, AClaimTakesAtMostTheNewestThousand) {
  const auto ids = [](const std::string& prefix, int n) {
    Value list = Value::array();
    for (int i = 0; i < n; ++i) list.push_back(moment(prefix + std::to_string(i)));
    return list;
  };
  base::write_file_atomic(file_.path(),
                          base::json::write(ids("a", 1000), base::json::Layout::kSpaced));
  std::optional<ClaimedMoments> claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->dropped, 0u);
  EXPECT_EQ(claimed->moments.size(), 1000u);
  file_.finish_claim();

  base::write_file_atomic(file_.path(),
                          base::json::write(ids("b", 1500), base::json::Layout::kSpaced));
  claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->dropped, 500u);
  ASSERT_EQ(claimed->moments.size(), MAX_PENDING_MOMENTS);
  EXPECT_EQ(claimed->moments.front()["id"], "b500");
  EXPECT_EQ(claimed->moments.back()["id"], "b1499");

  // Unfinished: the same 1500 again, now with 600 newer ones behind them.
  base::write_file_atomic(file_.path(),
                          base::json::write(ids("c", 600), base::json::Layout::kSpaced));
  claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->dropped, 1100u);
  ASSERT_EQ(claimed->moments.size(), MAX_PENDING_MOMENTS);
  EXPECT_EQ(claimed->moments.front()["id"], "b1100");
  EXPECT_EQ(claimed->moments.back()["id"], "c599");
  file_.finish_claim();
  EXPECT_FALSE(file_.claim().has_value());
}

TEST_F(PendingMomentsTest, AClaimOfAnUnreadableFileSetsItAsideAndSaysSo) {
  base::write_file_atomic(file_.path(), "[{\"id\": ");
  const auto claimed = file_.claim();

  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->moments.empty());
  ASSERT_EQ(claimed->moved_aside.size(), 1u);
  EXPECT_THAT(claimed->moved_aside[0].reason, ::testing::HasSubstr("not JSON"));
  EXPECT_EQ(text_of(file_.bad_path()), "[{\"id\": ");
  EXPECT_FALSE(fs::exists(file_.path()));
  EXPECT_FALSE(fs::exists(file_.claim_path()));
  EXPECT_FALSE(file_.claim().has_value());
}

// Answers within every cap (100 moments of about 30 KB each) keep coming while nobody claims:
// the file stays within what both sides read, the oldest moments making room for the newest.
TEST_F(PendingMomentsTest, AppendsKeepTheFileWithinItsSizeCap) {
  corvane_test::LogCapture log;
  const std::string bulk(30'000, 'x');
  std::size_t dropped = 0;
  for (int answer = 0; answer < 7; ++answer) {
    Value moments = Value::array();
    for (int k = 0; k < 100; ++k) {
      Value m = moment(std::to_string(answer) + "-" + std::to_string(k));
      m["extra"] = Value::array({bulk});  // not a text of the moment's own: kept whole
      moments.push_back(std::move(m));
    }
    const MomentsAppendResult result = file_.append(moments);
    EXPECT_EQ(result.dropped, 0u) << "answer " << answer;
    dropped += result.dropped_for_size;
    if (result.dropped_for_size > 0) {
      EXPECT_EQ(log.count("WARNING: Dropped the " + std::to_string(result.dropped_for_size) +
                          " oldest pending moments: the file holds at most 16777216 bytes"),
                1)
          << "answer " << answer;
    }

    const std::string text = text_of(file_.path());
    EXPECT_LE(text.size(), PENDING_MOMENTS_MAX_BYTES) << "answer " << answer;
    const auto list = base::json::parse(text);
    ASSERT_TRUE(list.has_value() && list->is_array()) << "answer " << answer;
    EXPECT_EQ(list->size() + dropped, 100u * (answer + 1)) << "answer " << answer;
    EXPECT_EQ(list->back()["id"], std::to_string(answer) + "-99");
    // Only as many go as the room needs: one more would not have fitted.
    if (result.dropped_for_size > 0) {
      EXPECT_GT(text.size() + 2 + text.size() / list->size(), PENDING_MOMENTS_MAX_BYTES);
    }
  }
  EXPECT_GT(dropped, 0u);
  // The next claim reads all that is left.
  const auto claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->moments.size() + dropped, 700u);
  EXPECT_EQ(claimed->moved_aside.size(), 0u);
}

TEST_F(PendingMomentsTest, LongTextsOfANewMomentAreCutWithAWarning) {
  corvane_test::LogCapture log;
  const std::string accented = "\u00e9";
  std::string long_title;
  for (int i = 0; i < 5000; ++i) long_title += accented;
  Value long_one = moment("long", long_title);
  long_one["message"] = std::string(1'000'001, 'm');
  long_one["extra"] = Value::array({std::string(5000, 'x')});  // not one of its texts
  Value exact = moment("exact", std::string(MOMENT_TEXT_MAX_CHARS, 't'));

  const MomentsAppendResult result = file_.append(list_of({long_one, exact}));
  EXPECT_EQ(result.texts_cut, 2u);
  EXPECT_EQ(log.count("WARNING: Cut 2 texts of new pending moments to 4096 characters"), 1);
  const Value list = *base::json::parse(text_of(file_.path()));
  ASSERT_EQ(list.size(), 2u);
  std::string cut_title;
  for (std::size_t i = 0; i < MOMENT_TEXT_MAX_CHARS; ++i) cut_title += accented;
  EXPECT_EQ(list[0]["title"], cut_title);
  EXPECT_EQ(list[0]["message"], std::string(MOMENT_TEXT_MAX_CHARS, 'm'));
  EXPECT_EQ(list[0]["extra"], long_one["extra"]);
  EXPECT_EQ(list[0]["id"], "long");
  EXPECT_EQ(list[1], exact);  // at the limit: untouched
}

// The moments already pending are kept as the text they are, whatever layout wrote them.
TEST_F(PendingMomentsTest, AnAppendKeepsThePendingMomentsAsTheyAre) {
  base::write_file_atomic(file_.path(),
                          "[ {\"id\":\"a\",\"x\":[1,{\"y\":\"]\\\",\"}]} ,\n\"odd\" ]");
  file_.append(list_of({Value{{"id", "b"}}}));
  EXPECT_EQ(text_of(file_.path()),
            "[{\"id\":\"a\",\"x\":[1,{\"y\":\"]\\\",\"}]}, \"odd\", {\"id\": \"b\"}]");
}

// A file either side cannot read (over the size cap, not JSON, not a list) is set aside, as the
// claimed file or the pending one, and the next moments go through.
TEST_F(PendingMomentsTest, AnUnreadableClaimOrPendingFileIsSetAsideAndFreshMomentsFollow) {
  std::string oversized = "[";
  while (oversized.size() <= PENDING_MOMENTS_MAX_BYTES) oversized += "{}, ";
  oversized += "{}]";
  struct Case {
    const char* what;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      {"over the size cap", oversized, "larger than 16777216 bytes"},
      {"not JSON", "[{\"id\": ", "not JSON: "},
      {"not a list", "{\"id\": \"x\"}", "the content is not a JSON list"},
  };
  for (const Case& c : cases) {
    for (const bool claimed_file : {true, false}) {
      const std::string what = std::string(c.what) + (claimed_file ? ", claimed" : ", pending");
      base::write_file_atomic(claimed_file ? file_.claim_path() : file_.path(), c.content);
      if (claimed_file) file_.append(list_of({moment("fresh")}));

      std::optional<ClaimedMoments> claimed = file_.claim();
      ASSERT_TRUE(claimed.has_value()) << what;
      ASSERT_EQ(claimed->moved_aside.size(), 1u) << what;
      EXPECT_THAT(claimed->moved_aside[0].reason, ::testing::HasSubstr(c.reason)) << what;
      EXPECT_EQ(claimed->moved_aside[0].to, file_.bad_path()) << what;
      EXPECT_EQ(text_of(file_.bad_path()), c.content) << what;
      if (!claimed_file) {
        EXPECT_TRUE(claimed->moments.empty()) << what;
        file_.append(list_of({moment("fresh")}));
        claimed = file_.claim();
        ASSERT_TRUE(claimed.has_value()) << what;
        EXPECT_TRUE(claimed->moved_aside.empty()) << what;
      }
      EXPECT_EQ(claimed->moments, list_of({moment("fresh")})) << what;
      file_.finish_claim();
      EXPECT_FALSE(file_.claim().has_value()) << what;
    }
  }
  // The sync side sets such a file aside too, and its moments still go in.
  base::write_file_atomic(file_.path(), oversized);
  const MomentsAppendResult result = file_.append(list_of({moment("after")}));
  ASSERT_TRUE(result.moved_aside.has_value());
  EXPECT_THAT(result.moved_aside->reason, ::testing::HasSubstr("larger than 16777216 bytes"));
  EXPECT_EQ(file_.claim()->moments, list_of({moment("after")}));
}

// A claim keeps of each moment what the monitor forwards, so a file of millions of values costs
// no more than its text.
TEST_F(PendingMomentsTest, AClaimKeepsOnlyTheForwardedMembers) {
  base::write_file_atomic(
      file_.path(),
      R"([{"id": 7, "title": "T", "extra": [1, 2], "message": {"a": 1}, "priority": 2.5,)"
      R"( "moment_type": null, "title": "Last"}, "odd", [{"id": "in a list"}], 3,)"
      R"( {"nested": {"id": "deep"}}])");
  const auto claimed = file_.claim();
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->moments,
            *base::json::parse(R"([{"id": 7, "title": "Last", "message": null, "priority": 2.5,)"
                               R"( "moment_type": null}, null, null, null, {}])"));
}

// A directory at any name of the hand-over never stops it: whatever stands in the way is set
// aside (to a stamped name when the .bad name is taken by a directory), and the next good
// moment goes through the append and the claim, as does the one after it.
TEST_F(PendingMomentsTest, ADirectoryAtAnyOfItsNamesNeverStopsTheMoments) {
  const fs::path dir = home_.data_dir();
  const fs::path lock = dir / "pending_moments.json.lock";
  struct Case {
    const char* what;
    std::vector<fs::path> directories;   // made before the append, each holding one file
    std::optional<std::string> pending;  // what the pending file holds at the start
    std::optional<std::string> bad;      // what the .bad file holds at the start
  };
  const Case cases[] = {
      {"the pending file, a .bad file beside it", {file_.path()}, std::nullopt, "old"},
      {"the .bad file, an unreadable pending file", {file_.bad_path()}, "[{", std::nullopt},
      {"the lock file", {lock}, std::nullopt, std::nullopt},
      {"the claimed file and the .bad file",
       {file_.claim_path(), file_.bad_path()},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    corvane_test::LogCapture log;
    fs::remove_all(dir);
    base::create_directories(dir);
    for (const fs::path& blocked : c.directories) {
      base::create_directories(blocked);
      base::write_file_atomic(blocked / "inside", "kept");
    }
    if (c.pending) base::write_file_atomic(file_.path(), *c.pending);
    if (c.bad) base::write_file_atomic(file_.bad_path(), *c.bad);

    for (const char* id : {"first", "second"}) {
      ASSERT_NO_THROW(file_.append(list_of({moment(id)}))) << id;
      std::optional<ClaimedMoments> claimed;
      ASSERT_NO_THROW(claimed = file_.claim()) << id;
      ASSERT_TRUE(claimed.has_value()) << id;
      EXPECT_EQ(claimed->moments, list_of({moment(id)})) << id;
      ASSERT_NO_THROW(file_.finish_claim()) << id;
      EXPECT_FALSE(file_.claim().has_value()) << id;
    }
    // Nothing that was set aside is lost: every directory's file is somewhere in the directory.
    std::size_t kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename() == "inside") ++kept;
    }
    EXPECT_EQ(kept, c.directories.size());
    EXPECT_EQ(log.count("ERROR"), 0);
  }
}

// The stamped names are bounded: the newest are kept.
TEST_F(PendingMomentsTest, OnlyTheNewestStampedSetAsidesAreKept) {
  base::create_directories(file_.bad_path() / "blocked");
  std::vector<fs::path> moved;
  for (int k = 0; k < 15; ++k) {
    base::write_file_atomic(file_.path(), "not JSON " + std::to_string(k));
    const auto claimed = file_.claim();
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->moved_aside.size(), 1u);
    moved.push_back(claimed->moved_aside[0].to);
  }
  std::vector<fs::path> stamped;
  for (const auto& entry : fs::directory_iterator(home_.data_dir())) {
    if (entry.path().filename().string().starts_with("pending_moments.json.bad-")) {
      stamped.push_back(entry.path());
    }
  }
  EXPECT_EQ(stamped.size(), kPendingMomentsSetAsideKept);
  for (std::size_t k = 15 - kPendingMomentsSetAsideKept; k < 15; ++k) {
    EXPECT_EQ(text_of(moved[k]), "not JSON " + std::to_string(k)) << moved[k];
  }
  EXPECT_TRUE(fs::is_directory(file_.bad_path() / "blocked"));
}

// The two programs race: every appended moment must be claimed exactly once, in order.
TEST_F(PendingMomentsTest, ConcurrentAppendsAndClaimsLoseAndRepeatNothing) {
  constexpr int kBatches = 300;
  std::atomic<bool> done{false};
  std::thread sync([&] {
    PendingMoments writer(home_.data_dir());
    for (int i = 0; i < kBatches; ++i) {
      writer.append(list_of({moment(std::to_string(2 * i)), moment(std::to_string(2 * i + 1))}));
    }
    done = true;
  });
  std::vector<std::string> seen;
  PendingMoments reader(home_.data_dir());
  auto drain = [&] {
    if (auto claimed = reader.claim()) {
      EXPECT_TRUE(claimed->moved_aside.empty());
      for (const Value& m : claimed->moments) seen.push_back(m["id"].get<std::string>());
      reader.finish_claim();
    }
  };
  while (!done) drain();
  sync.join();
  drain();

  ASSERT_EQ(seen.size(), 2u * kBatches);
  for (int i = 0; i < 2 * kBatches; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

}  // namespace
}  // namespace corvane
