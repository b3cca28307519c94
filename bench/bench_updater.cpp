// The self-update path: verifying and unpacking a release package.
//
// Verify: fw::minisign::verify over a 64 MiB package (key id, global signature, trusted
// comment, then the BLAKE2b-512 digest and the Ed25519 check) against crypto_generichash alone
// hashing the same bytes in the same run. Goal: within 1.05x.
//
// Extract: the guarded extractor (every name, link and limit checked, writes through the new
// tree's descriptors) against plain libarchive extraction (archive_write_disk, no checks) of the
// same gzip tar into a fresh directory. Goal: within 1.15x.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "shell/framework/minisign.h"
#include "shell/framework/update_install.h"
#include "tests/support/release_fixtures.h"

namespace {

namespace fs = std::filesystem;

// Built once per process through verify_fixture(), so both verify benchmarks read the very same 64
// MiB of bytes and the signing cost stays outside every timing.
struct VerifyFixture {
  VerifyFixture() {
    package.resize(64u << 20);
    // Fixed seed, so every run fills the package with the same pseudo-random bytes; 64 MiB is a
    // multiple of 8, so the loop writes all 8,388,608 eight-byte words and leaves no tail.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(package.data() + i, &v, 8);
    }
    const corvane_test::SodiumSigner signer;
    // The trusted comment signed here carries version 3.0.0, the same version BM_VerifyPackage
    // hands to verify.
    signature = fw::minisign::parse_signature(signer.sign(package, "timestamp:1 version:3.0.0"));
    key = fw::minisign::parse_public_key(signer.pubkey_setting());
  }
  std::string package;
  fw::minisign::Signature signature;
  fw::minisign::PublicKey key;
};

const VerifyFixture& verify_fixture() {
  // Function-local static: built on the first benchmark that asks for it and then shared, so the
  // fixture is made only once.
  static const VerifyFixture f;
  return f;
}

void BM_VerifyPackage(benchmark::State& state) {
  const VerifyFixture& f = verify_fixture();
  for (auto _ : state) fw::minisign::verify(f.package, f.signature, f.key, "3.0.0");
  // Iterations times 67,108,864 bytes, the same count BM_Blake2bAlone reports, so the two
  // throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.package.size()));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_Blake2bAlone(benchmark::State& state) {
  const VerifyFixture& f = verify_fixture();
  // crypto_generichash_BYTES_MAX is 64 bytes, so this computes the full BLAKE2b-512 digest, the
  // same digest length the verify path computes.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  for (auto _ : state) {
    crypto_generichash(digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(f.package.data()), f.package.size(),
                       nullptr, 0);
    // Without this the compiler could drop a hash whose result nothing reads.
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.package.size()));
}
BENCHMARK(BM_Blake2bAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A release-like tree: a program, 200 files of 160 KiB of word text in 10 directories, links.
std::string make_tree_package() {
  // The root comes first and each directory comes before its files, so every file's parent exists
  // when an extractor reaches it.
  std::vector<corvane_test::PackageEntry> entries;
  entries.push_back(corvane_test::dir_entry("./"));
  entries.push_back(corvane_test::file_entry("./corvane", "#!/bin/sh\n", 0755));
  std::mt19937 random(11);
  const char* words[] = {"focus",   "session", "window", "browser", "rule",   "limit",
                         "corvane", "sync",    "pause",  "timer",   "update", "tray"};
  for (int d = 0; d < 10; ++d) {
    const std::string dir = "./lib" + std::to_string(d);
    entries.push_back(corvane_test::dir_entry(dir));
    for (int i = 0; i < 20; ++i) {
      std::string text;
      // The loop stops only once the text is at least 163,840 bytes, so each file ends a few bytes
      // past 160 KiB and never exactly at it.
      while (text.size() < (160u << 10)) {
        text += words[random() % 12];
        text += std::to_string(random() % 1000);
        text += ' ';
      }
      entries.push_back(corvane_test::file_entry(dir + "/part" + std::to_string(i), text));
    }
    // The relative target "part0" resolves inside the link's own directory, to that directory's
    // first file.
    entries.push_back(corvane_test::link_entry(dir + "/first", "part0"));
  }
  return corvane_test::make_package(entries);
}

const std::string& tree_package() {
  // Built once, so the packing and compression of about 32 MiB of text stay outside the timed
  // loops.
  static const std::string p = make_tree_package();
  return p;
}

fs::path fresh_dir() {
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array rather than a
  // string literal.
  char pattern[] = "/tmp/corvane-bench-extract-XXXXXX";
  return fs::path(::mkdtemp(pattern));
}

void plain_extract(const std::string& package, const fs::path& dest) {
  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive_read_open_memory(in, package.data(), package.size());
  archive* out = archive_write_disk_new();
  // Only ARCHIVE_EXTRACT_PERM is set, with no path or link checks, which makes this the unchecked
  // baseline.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    const std::string path = (dest / archive_entry_pathname(entry)).string();
    // Each name is prefixed with dest, so "./lib0/part0" lands under the fresh directory instead
    // of the working directory.
    archive_entry_set_pathname(entry, path.c_str());
    // Data is copied only when the header was written and the entry has bytes, so directories and
    // links skip the block loop.
    if (archive_write_header(out, entry) == ARCHIVE_OK && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) {
        archive_write_data_block(out, block, size, offset);
      }
    }
    // This is called after every header, even one whose write failed, so the writer is done with
    // that entry before the next header.
    archive_write_finish_entry(out);
  }
  // Closing before freeing lets the disk writer finish its pending work, such as directory
  // attributes it set aside.
  archive_write_close(out);
  archive_write_free(out);
  archive_read_free(in);
}

template <class Extract>
void run_extraction(benchmark::State& state, Extract extract) {
  const std::string& package = tree_package();
  for (auto _ : state) {
    // Making and removing the directory are paused, so only extraction is timed, and each
    // iteration starts in an empty directory.
    state.PauseTiming();
    const fs::path dest = fresh_dir();
    state.ResumeTiming();
    extract(package, dest);
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  // Throughput counts the compressed package bytes, not the size of the unpacked tree.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(package.size()));
}

void BM_GuardedExtract(benchmark::State& state) {
  run_extraction(
      state, [](const std::string& p, const fs::path& d) { fw::update::extract_package(p, d); });
}
BENCHMARK(BM_GuardedExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_PlainLibarchiveExtract(benchmark::State& state) { run_extraction(state, plain_extract); }
BENCHMARK(BM_PlainLibarchiveExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void print_ratios(const corvane_bench::TimeKeepingReporter& times) {
  const double verify = times.seconds("BM_VerifyPackage") * 1e3;
  const double hash = times.seconds("BM_Blake2bAlone") * 1e3;
  // A benchmark left out by a filter reports no positive time, and then its ratio line is skipped.
  if (verify > 0 && hash > 0) {
    std::printf("verify / BLAKE2b alone (64 MiB): %.3f (%.2f ms vs %.2f ms); goal <= 1.05\n",
                verify / hash, verify, hash);
  }
  const double guarded = times.seconds("BM_GuardedExtract") * 1e3;
  const double plain = times.seconds("BM_PlainLibarchiveExtract") * 1e3;
  if (guarded > 0 && plain > 0) {
    std::printf("guarded / plain libarchive extraction: %.3f (%.2f ms vs %.2f ms); goal <= 1.15\n",
                guarded / plain, guarded, plain);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // run_and_summarise runs the benchmarks and then hands the recorded times to print_ratios.
  return corvane_bench::run_and_summarise(argc, argv, print_ratios);
}
