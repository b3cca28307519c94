// What a checkpoint answer can make the sync companion hold.
//
// The built corvane-sync (from this program's own directory) runs in a temporary home against the
// loopback fake web service, which plays one answer to every checkpoint. Once the first exchange
// is over (its refusal is logged, or last_sync is written after a success) the companion's peak
// resident memory is read from /proc/<pid>/status (VmHWM) and the companion is killed. Each
// hostile answer is set against the bare limit measured in the same run: the same companion
// given a small, ordinary answer. Goal: every answer, hostile or at the caps, leaves the peak
// under 200 MB, and so does a sequence of answers at the caps (a drain of several batches, each
// answer with 100 big moments, filling pending_moments.json to its size cap). Past the caps on
// bytes, values and nesting an answer is refused; past the caps on members, rules and moments it is
// cut and the rest taken. The answers that once stopped the upload (a part past its own cap, or an
// account larger than the old cap on values) are here too: they must be taken.
//
// The start delay is turned off through CORVANE_SYNC_START_DELAY_MAX, which only builds with the
// test hooks read; without them each case waits out the companion's start delay of up to 30 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "bench/bench_support.h"
#include "companions/checkpoint.h"
#include "corvane/store/local_db.h"
#include "tests/support/fake_http_service.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr double kMiB = 1 << 20;

fs::path own_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// VmHWM of `pid` in bytes; 0 when it cannot be read.
double peak_rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0;
}

// CPU seconds `pid` used so far (user and system); 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && (fields >> field); ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string joined(const std::string& item, std::size_t n) {
  std::string out;
  out.reserve((item.size() + 1) * n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out;
}

struct Outcome {
  double peak = 0;    // bytes
  double cpu = 0;     // seconds
  double answer = 0;  // bytes of the answer served
  bool refused = false;
  std::string error;  // the refusal's log line
  std::string cut;    // the first "left out" warning of a taken answer
};
std::vector<std::pair<std::string, Outcome>> g_outcomes;

// `rows` unsynced rows in the store at `db_path`, in one transaction, so the companion drains
// them in full batches, one exchange after the other with no wait between.
void seed_rows(const fs::path& db_path, int rows) {
  { corvane::LocalActivityDB store(db_path); }  // the schema
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot seed");
  // Dated now: the companion's age clean-up deletes rows older than a year.
  const std::string now = base::iso_utc(base::system_clock().now_utc());
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string sql =
        "INSERT INTO activity_log (event_uuid, event_type, app_name, metadata, recorded_at) "
        "VALUES ('" +
        corvane::uuid7() + "', 'app_switch', 'Editor', '{}', '" + now + "')";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

long occurrences(const std::string& text, const std::string& what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Exchanges of a fresh corvane-sync against `answer`: one, or with `rows` unsynced rows (500 a
// batch) one per batch, each answer taken before the next request. Throws when the companion does
// not get through them within a minute (two with rows).
Outcome run_sync_against(const std::string& answer, int rows = 0) {
  corvane_test::TempHome home;
  corvane_test::FakeHttpService service;
  service.answer(corvane::CHECKPOINT_PATH, corvane_test::ScriptedAnswer{200, answer, {}, 0.0});
  home.write_data_file("config.json", "{\"server_url\": \"" + service.origin() +
                                          "\", \"api_key\": \"key-1\", \"device_id\": \"dev-1\"}");
  if (rows > 0) seed_rows(home.data_file("activity.db"), rows);
  const long exchanges = rows > 0 ? (rows + 499) / 500 : 1;
  ::setenv("CORVANE_SYNC_START_DELAY_MAX", "0", 1);
  const fs::path log = home.path() / "sync.log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = (own_dir() / "corvane-sync").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);

  Outcome outcome;
  outcome.answer = static_cast<double>(answer.size());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(rows > 0 ? 120 : 60);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string text = read_all(log);
    if (rows > 0) {
      // A sequence is over once every batch's answer was received and the companion, done with
      // the last one's moments, went idle.
      if (occurrences(text, "proactive moments") >= exchanges) {
        double before = -1;
        double now = cpu_seconds(pid);
        while (now != before) {
          before = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          now = cpu_seconds(pid);
        }
        done = true;
        // Read again: the last moments' warnings came while the companion was still busy.
        text = read_all(log);
        if (const auto at = text.find("Failed to write pending moments"); at != std::string::npos) {
          outcome.refused = true;
          outcome.error = text.substr(at, text.find('\n', at) - at);
        }
        if (const auto at = text.find("WARNING: Dropped the "); at != std::string::npos) {
          outcome.cut = text.substr(at, text.find('\n', at) - at);
        }
      }
      continue;
    }
    if (const auto at = text.find("Checkpoint error: "); at != std::string::npos) {
      const auto end = text.find('\n', at);
      if (end == std::string::npos) continue;
      outcome.refused = true;
      outcome.error = text.substr(at, end - at);
      done = true;
    } else if (home.data_file_exists("last_sync")) {
      done = true;
      if (const auto at = text.find("Checkpoint answer: left out"); at != std::string::npos) {
        outcome.cut = text.substr(at, text.find('\n', at) - at);
      }
    }
  }
  outcome.peak = peak_rss(pid);
  outcome.cpu = cpu_seconds(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!done) {
    const std::string text = read_all(log);
    const auto last = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
    throw std::runtime_error(std::string("corvane-sync did not finish its ") +
                             (rows > 0 ? "exchanges" : "first exchange") + "; its log ends: " +
                             text.substr(last == std::string::npos ? 0 : last + 1));
  }
  return outcome;
}

void measure(benchmark::State& state, const std::string& name, const std::string& answer) {
  for (auto _ : state) {
    try {
      const Outcome outcome = run_sync_against(answer);
      state.counters["VmHWM_MiB"] = outcome.peak / kMiB;
      state.counters["answer_MiB"] = outcome.answer / kMiB;
      state.counters["refused"] = outcome.refused ? 1 : 0;
      state.counters["sync_cpu_s"] = outcome.cpu;
      g_outcomes.emplace_back(name, outcome);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

const std::string kRule = R"({"name": "r", "patterns": ["a"]})";
const std::string kMoment = R"({"id": "m"})";

// The answers. Sizes and counts are those the attacks used, or the largest that still pass the
// caps.
std::string ordinary() {
  return R"({"highest_local_id": 0, "settings": {"_hash": "h", "mode": "focus"}, "rules": [)" +
         joined(kRule, 20) + "]}";
}
std::string elements_50mb() { return "{\"x\": [" + joined("0", 25'000'000) + "]}"; }
std::string elements_under_cap() { return "{\"x\": [" + joined("0", 2'000'000) + "]}"; }
// The attack's 100,000 rules, each small enough that the whole stays under the byte cap.
std::string small_rules_100k() {
  std::string rules;
  for (int i = 0; i < 100'000; ++i) {
    if (i > 0) rules += ',';
    rules += "{\"name\": \"r" + std::to_string(i) + "\"}";
  }
  return R"({"settings": {"_hash": "h"}, "rules": [)" + rules + "]}";
}
std::string deep_under_cap() { return std::string(2'000'000, '[') + std::string(2'000'000, ']'); }
// Every cap nearly reached, and taken: 1,000 rules of 3 KiB, 100 moments, a settings object of
// 990 members and 42,000 further small values (about 3.3 MiB and 48,000 values in all).
std::string at_the_caps() {
  std::string settings = "{\"_hash\": \"h\"";
  for (int i = 0; i < 990; ++i) settings += ", \"k" + std::to_string(i) + "\": 1";
  settings += '}';
  const std::string rule = R"({"name": "r", "patterns": [")" + std::string(3000, 'p') + "\"]}";
  return "{\"settings\": " + settings + ", \"rules\": [" + joined(rule, 1'000) +
         "], \"moments\": [" + joined(kMoment, 100) + "], \"x\": [" + joined("0", 42'000) + "]}";
}
std::string one_long_text() {
  return R"({"settings": {"_hash": "h", "note": ")" +
         std::string(corvane::CHECKPOINT_ANSWER_MAX_BYTES - 100, 'n') + "\"}}";
}

// The answers that once stopped the upload for good, as an account sends them.
std::string rule_of(std::size_t patterns, std::size_t pattern_bytes) {
  return R"({"name": "r", "patterns": [)" +
         joined('"' + std::string(pattern_bytes, 'p') + '"', patterns) + "]}";
}
std::string moments_101() {
  return R"({"highest_local_id": 0, "moments": [)" + joined(kMoment, 101) + "]}";
}
std::string rules_1001() {
  return R"({"settings": {"_hash": "h"}, "rules": [)" + joined(kRule, 1'001) + "]}";
}
std::string settings_1001_keys() {
  std::string settings = "{\"_hash\": \"h\"";
  for (int i = 0; i < 1'000; ++i) settings += ", \"k" + std::to_string(i) + "\": 1";
  return "{\"settings\": " + settings + "}}";
}
std::string rules_1000_of_50() {
  return R"({"settings": {"_hash": "h"}, "rules": [)" + joined(rule_of(50, 20), 1'000) + "]}";
}
std::string blocklist_60000() {
  return R"({"settings": {"_hash": "h"}, "rules": [)" + rule_of(60'000, 20) + "]}";
}
// Settings holding as many copies of `item` as the caps on bytes and values let through, inside
// `depth` lists (the store and current_settings.json take the settings whole). The values that
// cost the most tree and file text per value.
std::string settings_full_of(const std::string& item, int depth = 1) {
  const std::string head =
      R"({"settings": {"_hash": "h", "x": )" + std::string(static_cast<std::size_t>(depth), '[');
  const std::string tail = std::string(static_cast<std::size_t>(depth), ']') + "}}";
  const std::size_t room = corvane::CHECKPOINT_ANSWER_MAX_BYTES - head.size() - tail.size();
  // The values the companion counts for one copy: its comma and its opening brackets.
  const std::size_t per_item =
      1 + static_cast<std::size_t>(
              std::count_if(item.begin(), item.end(), [](char c) { return c == '[' || c == '{'; }));
  const std::size_t values_left =
      corvane::CHECKPOINT_ANSWER_MAX_VALUES - 8 - static_cast<std::size_t>(depth);
  return head + joined(item, std::min((room + 1) / (item.size() + 1), values_left / per_item)) +
         tail;
}
// The byte cap full of empty lists: more values than the cap on values lets through.
std::string byte_cap_of_empty_lists() {
  const std::size_t n = (corvane::CHECKPOINT_ANSWER_MAX_BYTES - 20) / 3;
  return "{\"x\": [" + joined("[]", n) + "]}";
}
// Objects at the member cap, as many as the byte cap holds: the most key comparisons an answer
// can cost.
std::string objects_at_member_cap() {
  std::string object = "{";
  for (std::size_t i = 0; i < corvane::CHECKPOINT_ANSWER_MAX_MEMBERS; ++i) {
    if (i > 0) object += ',';
    object += "\"k" + std::to_string(i) + "\":0";
  }
  object += '}';
  const std::size_t n = (corvane::CHECKPOINT_ANSWER_MAX_BYTES - 20) / (object.size() + 1);
  return "{\"x\": [" + joined(object, n) + "]}";
}

void BM_Ordinary(benchmark::State& s) { measure(s, "ordinary answer (bare limit)", ordinary()); }
void BM_Elements50MB(benchmark::State& s) {
  measure(s, "25,000,000 elements, 50 MB", elements_50mb());
}
void BM_ElementsUnderCap(benchmark::State& s) {
  measure(s, "2,000,000 elements under the byte cap", elements_under_cap());
}
void BM_SmallRules100k(benchmark::State& s) {
  measure(s, "100,000 small rules (cut)", small_rules_100k());
}
void BM_DeepUnderCap(benchmark::State& s) {
  measure(s, "2,000,000 levels of nesting", deep_under_cap());
}
// One object of 200,000 members (4 MB): parsed whole, it would cost 2e10 key comparisons.
std::string wide_object() {
  std::string out = "{\"settings\": {";
  for (int i = 0; i < 200'000; ++i) {
    if (i > 0) out += ',';
    out += "\"k" + std::to_string(i) + "\": 1";
  }
  return out + "}}";
}

void BM_WideObject(benchmark::State& s) {
  measure(s, "one object of 200,000 members (cut)", wide_object());
}
void BM_AtTheCaps(benchmark::State& s) { measure(s, "at every cap (taken)", at_the_caps()); }
void BM_OneLongText(benchmark::State& s) {
  measure(s, "one text just under the byte cap (taken)", one_long_text());
}

void BM_Moments101(benchmark::State& s) { measure(s, "101 moments (cut)", moments_101()); }
void BM_Rules1001(benchmark::State& s) { measure(s, "1,001 rules (cut)", rules_1001()); }
void BM_Settings1001Keys(benchmark::State& s) {
  measure(s, "settings of 1,001 keys (cut)", settings_1001_keys());
}
void BM_Rules1000Of50(benchmark::State& s) {
  measure(s, "1,000 rules of 50 patterns (taken)", rules_1000_of_50());
}
void BM_Blocklist60000(benchmark::State& s) {
  measure(s, "one rule of 60,000 patterns (taken)", blocklist_60000());
}
void BM_SettingsFullOfPairs(benchmark::State& s) {
  measure(s, "[[0]] in settings to the value cap (taken)", settings_full_of("[[0]]"));
}
void BM_SettingsFullOfLists(benchmark::State& s) {
  measure(s, "[0] in settings to the value cap (taken)", settings_full_of("[0]"));
}
void BM_SettingsFullOfTexts(benchmark::State& s) {
  measure(s, "[\"\"] in settings to the value cap (taken)", settings_full_of("[\"\"]"));
}
void BM_SettingsFullOfObjects(benchmark::State& s) {
  measure(s, "{\"\":\"\"} in settings to the value cap (taken)", settings_full_of("{\"\":\"\"}"));
}
// current_settings.json indents each level by two spaces: texts at the depth cap cost the most
// file text per value.
void BM_SettingsFullOfDeepTexts(benchmark::State& s) {
  measure(s, "\"\" 29 lists deep to the value cap (taken)",
          settings_full_of("\"\"", corvane::CHECKPOINT_ANSWER_MAX_DEPTH - 3));
}
void BM_SettingsFullOfDeepObjects(benchmark::State& s) {
  measure(s, "{\"\":\"\"} 29 lists deep to the value cap (taken)",
          settings_full_of("{\"\":\"\"}", corvane::CHECKPOINT_ANSWER_MAX_DEPTH - 3));
}
void BM_EmptyListsUnderByteCap(benchmark::State& s) {
  measure(s, "1,400,000 empty lists under the byte cap", byte_cap_of_empty_lists());
}
void BM_ObjectsAtMemberCap(benchmark::State& s) {
  measure(s, "objects of 1,000 members (taken)", objects_at_member_cap());
}

// A sequence of answers within every cap, one per batch of a drain with no monitor claiming:
// each carries 100 moments, and pending_moments.json fills to its size cap and stays there.
void measure_sequence(benchmark::State& state, const std::string& name, const std::string& answer,
                      int rows) {
  for (auto _ : state) {
    try {
      const Outcome outcome = run_sync_against(answer, rows);
      state.counters["VmHWM_MiB"] = outcome.peak / kMiB;
      state.counters["answer_MiB"] = outcome.answer / kMiB;
      state.counters["sync_cpu_s"] = outcome.cpu;
      g_outcomes.emplace_back(name, outcome);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}
// 100 moments of about 40 KB (a long message, cut, and a long text in a list, kept).
std::string moments_of_texts() {
  const std::string moment = R"({"id": "m", "title": "Break", "message": ")" +
                             std::string(5'000, 'm') + R"(", "detail": [")" +
                             std::string(35'000, 'd') + "\"]}";
  return R"({"highest_local_id": 1000000000, "moments": [)" + joined(moment, 100) + "]}";
}
// 100 moments of 2,400 empty lists and a 10 KB text each: near the answer's value cap, in the
// values that cost a tree the most, and big enough that the file reaches its size cap first.
std::string moments_of_values() {
  const std::string moment = R"({"id": "m", "detail": [)" + joined("[]", 2'400) + R"(, [")" +
                             std::string(10'000, 'v') + "\"]]}";
  return R"({"highest_local_id": 1000000000, "moments": [)" + joined(moment, 100) + "]}";
}
void BM_SequenceOfTextMoments(benchmark::State& s) {
  measure_sequence(s, "8 answers of 100 moments of 40 KB", moments_of_texts(), 4'000);
}
void BM_SequenceOfValueMoments(benchmark::State& s) {
  measure_sequence(s, "14 answers of 100 moments of 2,400 lists, 10 KB", moments_of_values(),
                   7'000);
}

BENCHMARK(BM_Ordinary)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Elements50MB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ElementsUnderCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmallRules100k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DeepUnderCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WideObject)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AtTheCaps)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_OneLongText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Moments101)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Rules1001)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Settings1001Keys)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Rules1000Of50)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Blocklist60000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfPairs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfLists)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfTexts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfObjects)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfDeepTexts)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SettingsFullOfDeepObjects)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_EmptyListsUnderByteCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ObjectsAtMemberCap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SequenceOfTextMoments)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SequenceOfValueMoments)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void print_summary(const corvane_bench::TimeKeepingReporter&) {
  double bare = 0;
  for (const auto& [name, o] : g_outcomes) {
    if (name.rfind("ordinary", 0) == 0) bare = o.peak;
  }
  std::printf("\ncorvane-sync peak resident memory (VmHWM) after one exchange; goal < 200 MB\n");
  for (const auto& [name, o] : g_outcomes) {
    std::printf("  %-44s answer %6.2f MiB  VmHWM %6.1f MiB  CPU %5.2f s", name.c_str(),
                o.answer / kMiB, o.peak / kMiB, o.cpu);
    if (bare > 0) std::printf("  (%.2fx the ordinary answer)", o.peak / bare);
    std::printf("  %s\n", o.peak < 200e6 ? "under 200 MB" : "OVER 200 MB");
    if (o.refused) std::printf("    %s\n", o.error.c_str());
    if (!o.cut.empty()) std::printf("    %s\n", o.cut.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  return corvane_bench::run_and_summarise(argc, argv, print_summary);
}
