/*
 * Checks how a chain file found on disk is judged and what then becomes of it. The fixture makes
 * one real chain and keeps its bytes; the tests write those bytes, altered copies or garbage to
 * fresh paths and hand them to the inspection, or hand a ready verdict to the code that opens,
 * sets aside or refuses. Two rules run through the tests: inspecting leaves the file as it was,
 * and an unreadable solo chain stays in place.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "chain/local_chain.hpp"

namespace {

namespace fs = std::filesystem;
using nl::ChainFileAction;
using nl::ChainFileKind;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The generator's output for a given seed is fixed by the C++ standard, so each case meets the
// same garbage on every run.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Runs SQL on a database of another making than the node's.
void make_database(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// SQLite's default page size, the unit in which the cases below cut and overwrite files.
constexpr std::size_t kPage = 4096;

// Holds the bytes of a closed regtest chain and its genesis hash, so that each case can start from
// a valid file without making a chain again.
class ChainFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nl-chain-file-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "made");
    {
      // A real solo chain, closed so that every page is in the main file.
      nl::LocalChain chain(root_ / "made", nl::Network::kRegtest, -1);
      genesis_hex_ = nl::to_hex(chain.genesis.hash());
    }
    chain_bytes_ = slurp(root_ / "made" / nl::kChainFileName);
    // The garbage case keeps the first two pages and the last one, so the chain needs enough pages
    // between them to damage.
    ASSERT_GT(chain_bytes_.size(), 8 * kPage);
    file_ = root_ / nl::kChainFileName;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, file_;
  std::string genesis_hex_, chain_bytes_;
};

TEST_F(ChainFile, EachKindOfFileIsToldWithoutWritingToIt) {
  const std::string& chain = chain_bytes_;
  // As long as a real hash in hex, so the altered file differs in the value alone and not in its
  // form.
  const std::string other_genesis(64, 'e');
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;  // nothing made: the file is absent
    ChainFileKind kind;
    std::string recorded;
    std::string reason;
  } cases[] = {
      {"absent", [](const fs::path&) {}, ChainFileKind::kNone, "", ""},
      {"empty", [](const fs::path& f) { spill(f, ""); }, ChainFileKind::kNone, "", ""},
      {"a database without a table",
       [](const fs::path& f) { make_database(f, "PRAGMA user_version = 7"); }, ChainFileKind::kNone,
       "", ""},
      {"this genesis", [&](const fs::path& f) { spill(f, chain); }, ChainFileKind::kThisGenesis,
       genesis_hex_, ""},
      {"another genesis",
       [&](const fs::path& f) {
         spill(f, chain);
         // The checkpoint moves the change from the write-ahead log into the main file, which is
         // the file the test compares byte by byte.
         make_database(f, ("UPDATE meta SET value = '" + other_genesis +
                           "' WHERE key = 'genesis_hash'; PRAGMA wal_checkpoint(TRUNCATE)")
                              .c_str());
       },
       ChainFileKind::kOtherGenesis, other_genesis, ""},
      {"an older format that records no genesis",
       [](const fs::path& f) {
         make_database(f,
                       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                       "INSERT INTO meta VALUES('network', 'regtest')");
       },
       ChainFileKind::kOtherGenesis, "", ""},
      {"another program's database",
       [](const fs::path& f) { make_database(f, "CREATE TABLE notes(text TEXT)"); },
       ChainFileKind::kUnreadable, "", "a database without this node's tables"},
      {"a garbage header", [&](const fs::path& f) { spill(f, noise(100, 1) + chain.substr(100)); },
       ChainFileKind::kUnreadable, "", "file is not a database"},
      {"a file of garbage", [&](const fs::path& f) { spill(f, noise(chain.size(), 2)); },
       ChainFileKind::kUnreadable, "", "file is not a database"},
      {"truncated to half", [&](const fs::path& f) { spill(f, chain.substr(0, chain.size() / 2)); },
       ChainFileKind::kUnreadable, "", "malformed"},
      {"garbage pages after the schema",
       [&](const fs::path& f) {
         // The header and the first pages stay valid, so the damage shows only when later pages
         // are read. With 10 pages, bytes 8192 to 36863 are replaced and the last page is kept.
         std::string broken = chain;
         const std::size_t from = 2 * kPage, to = broken.size() - kPage;
         broken.replace(from, to - from, noise(to - from, 3));
         spill(f, broken);
       },
       ChainFileKind::kUnreadable, "", "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "case");
    fs::create_directories(root_ / "case");
    const fs::path file = root_ / "case" / nl::kChainFileName;
    c.make(file);
    const bool present = fs::exists(file);
    // Taken before the inspection, to compare with the file afterwards.
    const std::string before = present ? slurp(file) : "";

    const nl::ChainFileCheck check = nl::inspect_chain_file(file, genesis_hex_);
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.recorded_genesis, c.recorded);
    // An empty reason is compared exactly, because searching for an empty string succeeds in any
    // text.
    if (c.reason.empty()) {
      EXPECT_EQ(check.reason, "");
    } else {
      EXPECT_NE(check.reason.find(c.reason), std::string::npos) << check.reason;
    }
    // An absent file must stay absent too: an ordinary SQLite open may create it.
    EXPECT_EQ(fs::exists(file), present);
    if (present) {
      EXPECT_EQ(slurp(file), before) << "looking at a chain file never writes to it";
    }
  }
}

TEST(ChainFileAction, OnlyAnUnreadableSoloChainIsRefused) {
  // The two columns differ in the last row alone: an unreadable file is refused in a solo world
  // and set aside in a networked one.
  const struct {
    ChainFileKind kind;
    ChainFileAction solo, networked;
  } cases[] = {
      {ChainFileKind::kNone, ChainFileAction::kOpen, ChainFileAction::kOpen},
      {ChainFileKind::kThisGenesis, ChainFileAction::kOpen, ChainFileAction::kOpen},
      {ChainFileKind::kOtherGenesis, ChainFileAction::kSetAside, ChainFileAction::kSetAside},
      {ChainFileKind::kUnreadable, ChainFileAction::kRefuse, ChainFileAction::kSetAside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(nl::chain_file_action(c.kind, false), c.solo);
    EXPECT_EQ(nl::chain_file_action(c.kind, true), c.networked);
  }
}

TEST_F(ChainFile, MakingWayKeepsEveryByteUnderANewNameOrRefuses) {
  // A fixed time, because it becomes part of the new file's name.
  constexpr std::int64_t kNow = 1'798'000'000'000;
  // The verdict is passed in ready-made, so the content need not agree with it; noise makes a
  // changed byte show.
  const std::string garbage = noise(3 * kPage, 4);
  const std::string journal = "what the journal held";
  // The name takes the first 16 digits of the recorded genesis, or words when none is recorded or
  // the file is unreadable, and then the time in milliseconds.
  const struct {
    const char* name;
    nl::ChainFileCheck check;
    bool networked;
    std::string aside_name;  // empty: opened in place
  } cases[] = {
      {"this genesis", {ChainFileKind::kThisGenesis, genesis_hex_, ""}, false, ""},
      {"another genesis",
       {ChainFileKind::kOtherGenesis, std::string(64, 'e'), ""},
       false,
       "chain-eeeeeeeeeeeeeeee-1798000000000.set-aside.sqlite"},
      {"an older format",
       {ChainFileKind::kOtherGenesis, "", ""},
       true,
       "chain-older-format-1798000000000.set-aside.sqlite"},
      {"unreadable in a shared world",
       {ChainFileKind::kUnreadable, "", "file is not a database"},
       true,
       "chain-unreadable-1798000000000.set-aside.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "case");
    fs::create_directories(root_ / "case");
    const fs::path file = root_ / "case" / nl::kChainFileName;
    spill(file, garbage);
    // SQLite finds a write-ahead log by the database's name plus "-wal", so a log left under the
    // old name would be lost to the moved file and could be taken for the new chain's.
    spill(file.string() + "-wal", journal);
    const fs::path aside = nl::make_way_for_chain(file, c.check, c.networked, kNow);
    if (c.aside_name.empty()) {
      // An empty path says that nothing was moved and the chain can be opened where it is.
      EXPECT_EQ(aside, fs::path());
      EXPECT_EQ(slurp(file), garbage);
      continue;
    }
    EXPECT_EQ(aside, root_ / "case" / c.aside_name);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(slurp(aside), garbage);
    EXPECT_EQ(slurp(aside.string() + "-wal"), journal) << "the journal follows its file";
  }

  // The only copy of a solo world stays where it is, and the refusal names it.
  spill(file_, garbage);
  try {
    nl::make_way_for_chain(file_, {ChainFileKind::kUnreadable, "", "file is not a database"}, false,
                           kNow);
    ADD_FAILURE() << "an unreadable solo chain was not refused";
  } catch (const nl::UnreadableChain& e) {
    EXPECT_NE(std::string(e.what()).find(file_.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos);
  }
  EXPECT_EQ(slurp(file_), garbage);
}

TEST_F(ChainFile, AnUnreadableSoloChainIsNeverReplaced) {
  const std::string garbage = noise(chain_bytes_.size(), 5);
  // Overwrites the fixture's own chain, so the constructor meets garbage where a valid chain was.
  spill(root_ / "made" / nl::kChainFileName, garbage);
  EXPECT_THROW(nl::LocalChain(root_ / "made", nl::Network::kRegtest, -1), nl::UnreadableChain);
  EXPECT_EQ(slurp(root_ / "made" / nl::kChainFileName), garbage);
  // Throwing is not enough: no copy may have been set aside on the way to the refusal.
  for (const auto& entry : fs::directory_iterator(root_ / "made")) {
    EXPECT_EQ(entry.path().string().find("set-aside"), std::string::npos) << entry.path();
  }
}

}  // namespace
