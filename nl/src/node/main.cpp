// nl: a Nautiline chain node. It keeps the chain in SQLite and answers JSON-RPC on the loopback;
// on its own it orders its own chain, and in a shared world it syncs and relays over the peer
// protocol the blocks that keepers order through etcd (`nl keeper start` runs one).
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "chain/offer_post.hpp"
#include "node/node_command.hpp"
#include "node/open_offer.hpp"
#include "node/populate.hpp"
#include "util/exit_codes.hpp"

namespace {

// The password never comes from the command line, where other users could read it.
std::optional<std::string> password_from_env() {
  // An empty variable counts as unset. The reason is printed here, so callers only have to return
  // kUsage.
  const char* value = std::getenv("NAUTILINE_PASSWORD");
  if (!value || !*value) {
    std::cerr << "NAUTILINE_PASSWORD is not set: the identity password comes from the "
                 "environment\n";
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

// Declares the command tree with its options bound to local variables, parses once, then hands the
// values to the one run_ function whose command was given and returns its exit code. The bound
// variables are filled during parse, so they must live in this scope and not in a helper's.
int main(int argc, char** argv) {
  // Keys, cookies and the chain are the owner's alone.
  ::umask(077);
  CLI::App app{
      "nl - a Nautiline chain node: the chain in SQLite, JSON-RPC on the loopback, peers, and "
      "keepers that order a shared world through etcd"};
  app.name("nl");
  // Zero commands are allowed on purpose, here and in each group: a bare `nl` then parses without
  // error and reaches the help text at the end of main.
  app.require_subcommand(0, 1);
  // Lets an option that a subcommand does not know go up to its parent, so `nl node start
  // --regtest` works like `nl --regtest node start`. Subcommands inherit this setting when they
  // are added, so it must come before the first add_subcommand.
  app.fallthrough();
  bool regtest = false;
  app.add_flag("--regtest", regtest,
               "use the regtest network (data in the base folder's \"-regtest\" sibling)");

  // One variable serves the --data-dir of several commands, since a run carries out a single
  // command. The lambda holds it by reference, as CLI11 does until parse has filled it.
  std::string data_dir;
  auto add_data_dir = [&data_dir](CLI::App* command) {
    command->add_option("--data-dir", data_dir, "base folder (the data folder on mainnet)")
        ->required();
  };
  std::string listen;
  // -1 stands for "not given". The range checks on the option start at 0, so a user cannot enter
  // it, and the run_ functions receive it as it is.
  std::int64_t approve_delay = -1;
  std::vector<std::string> connect;
  bool serve_peers = false;
  std::string keepers_file;
  std::vector<std::string> etcd;
  // These five are the values populate gets when its options are left out; the range checks apply
  // to what the user types.
  int claims = 8;
  int moves = 12;
  int history = 0;
  int junk = 0;
  int history_days = 0;

  CLI::App* identity = app.add_subcommand("identity", "manage the node identity");
  identity->require_subcommand(0, 1);
  CLI::App* create =
      identity->add_subcommand("create", "create identity.enc (password from NAUTILINE_PASSWORD)");
  add_data_dir(create);

  CLI::App* node = app.add_subcommand("node", "run the node");
  node->require_subcommand(0, 1);
  CLI::App* start = node->add_subcommand("start", "serve JSON-RPC on 127.0.0.1, port p + 1");
  add_data_dir(start);
  start->add_option("--listen", listen, "host:p; JSON-RPC goes to 127.0.0.1:p+1")->required();
  start
      ->add_option("--sponsor-approve-delay-ms", approve_delay,
                   "delay before an auto-approve sponsorship claim is approved")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}));

  // Shared by `node start` and `keeper start`, which both join a world through the same two
  // variables.
  auto add_network = [&](CLI::App* command) {
    command->add_option("--connect", connect, "a peer to dial, HOST:PORT (repeatable)");
    command->add_option("--keepers", keepers_file,
                        "JSON {\"keepers\": [\"<64 hex digits>\", ...]}: the world of that keeper "
                        "set (default: the deployment's)");
  };
  add_network(start);
  // Only `node start` has this flag. For a keeper serve_peers stays false, and o.keeper is what
  // tells run_node_start which role it has.
  start->add_flag("--serve-peers", serve_peers, "open the peer port on --listen (off by default)");
  // This and verify_all_work below are also options of `node start` alone; a keeper passes on the
  // empty text and false.
  std::string dial_from;
  start->add_option("--dial-from", dial_from,
                    "the local IPv4 address to dial peers from (default: as routing picks)");
  bool verify_all_work = false;
  start->add_flag("--verify-all-work", verify_all_work,
                  "while catching up, re-run the proofs of work of blocks deep below the keepers' "
                  "head too");

  CLI::App* keeper = app.add_subcommand("keeper", "order a shared world through etcd");
  keeper->require_subcommand(0, 1);
  CLI::App* keeper_start = keeper->add_subcommand(
      "start",
      "run a keeper: a node that serves peers, leads or stands by, and writes blocks to etcd");
  add_data_dir(keeper_start);
  keeper_start->add_option("--listen", listen, "host:p: peers on it, JSON-RPC on 127.0.0.1:p+1")
      ->required();
  // The delimiter splits one argument into several entries: `--etcd a,b` gives the vector two.
  keeper_start->add_option("--etcd", etcd, "etcd client URLs, comma-separated")
      ->required()
      ->delimiter(',');
  std::string etcd_ca, etcd_cert, etcd_key;
  keeper_start
      ->add_option("--etcd-ca", etcd_ca,
                   "https:// members: the CA file their certificates must chain to")
      ->check(CLI::ExistingFile);
  CLI::Option* cert_option =
      keeper_start
          ->add_option("--etcd-cert", etcd_cert,
                       "the keeper's client certificate (PEM), for members that require one")
          ->check(CLI::ExistingFile);
  CLI::Option* key_option =
      keeper_start->add_option("--etcd-key", etcd_key, "the client certificate's key (PEM)")
          ->check(CLI::ExistingFile);
  // Each option needs the other, so a certificate without its key, or a key without its
  // certificate, ends as a usage error during parse.
  cert_option->needs(key_option);
  key_option->needs(cert_option);
  // Only the name is an option; the password is read from the environment after parsing, and only
  // if a name was given.
  std::string etcd_user;
  keeper_start->add_option("--etcd-user", etcd_user,
                           "the keeper's etcd user, when the members run with authentication on "
                           "(password from NAUTILINE_ETCD_PASSWORD)");
  add_network(keeper_start);
  keeper_start
      ->add_option("--sponsor-approve-delay-ms", approve_delay,
                   "regtest: the world's approval delay (part of its genesis)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}));
  CLI::App* keeper_key = keeper->add_subcommand(
      "key",
      "create the keeper's block key (block_key.enc, password from NAUTILINE_PASSWORD) and "
      "print its public key");
  add_data_dir(keeper_key);
  // Takes neither a data folder nor a password: the network, the keeper set and the approval delay
  // are all it is given. The delay is offered here because it is part of the genesis, so it should
  // match the one the keepers run with.
  CLI::App* keeper_prefix = keeper->add_subcommand(
      "prefix",
      "print the etcd prefix of a world's keys (for an etcd role granting read and write on it "
      "alone)");
  keeper_prefix->add_option("--keepers", keepers_file,
                            "JSON {\"keepers\": [...]}: the world of that keeper set (default: the "
                            "deployment's)");
  keeper_prefix
      ->add_option("--sponsor-approve-delay-ms", approve_delay,
                   "regtest: the world's approval delay (part of its genesis)")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}));

  CLI::App* sponsor = app.add_subcommand("sponsor", "act as the game sponsor");
  sponsor->require_subcommand(0, 1);
  CLI::App* open_offer = sponsor->add_subcommand(
      "open-offer",
      "open a further auto-approve sponsorship offer: a post signed with this data folder's "
      "identity (the game sponsor's; password from NAUTILINE_PASSWORD), submitted to the node "
      "running on it");
  add_data_dir(open_offer);
  // 0 is only a placeholder, since --slots is required and starts at 1. The -1 of offer_difficulty
  // does get through and means "not given", because 0 is a difficulty a user may ask for.
  std::int64_t offer_slots = 0;
  std::string offer_scope;
  int offer_difficulty = -1;
  open_offer->add_option("--slots", offer_slots, "identities the offer sponsors")
      ->required()
      ->check(CLI::Range(std::int64_t{1}, nl::offer_post::kMaxSlots));
  open_offer->add_option("--scope", offer_scope, "the one space it sponsors for (default: all)");
  open_offer
      ->add_option("--difficulty", offer_difficulty,
                   "claim proof of work in leading zero bits (default: the genesis offer's)")
      ->check(CLI::Range(0, nl::offer_post::kMaxDifficulty));

  CLI::App* dev = app.add_subcommand("dev", "development helpers");
  dev->require_subcommand(0, 1);
  CLI::App* populate = dev->add_subcommand(
      "populate", "add simulated homesteaders (sponsored, claims, moves) through full validation");
  add_data_dir(populate);
  populate->add_option("--claims", claims, "number of homesteaders")
      ->check(CLI::Range(1, nl::kMaxPopulateClaims));
  // The default of 12 is also the upper limit, so this option can only lower the number of moves.
  populate->add_option("--moves", moves, "valid moves per homesteader")->check(CLI::Range(0, 12));
  populate
      ->add_option("--history", history,
                   "replies of the first homesteader's claim instead of --moves: an early farm, "
                   "then heartbeats up to a harvest now")
      ->check(CLI::Range(0, nl::kMaxPopulateHistory));
  populate
      ->add_option("--history-days", history_days,
                   "days the --history spans, written on a simulated clock on a fresh solo chain "
                   "(default: two days, on the system clock)")
      ->check(CLI::Range(0, nl::kMaxPopulateHistoryDays));
  populate
      ->add_option("--junk", junk,
                   "posts in the space that are no claims: plain text, the claim marker without a "
                   "place, and headers on taken ground")
      ->check(CLI::Range(0, nl::kMaxPopulateJunk));
  populate
      ->add_option("--sponsor-approve-delay-ms", approve_delay,
                   "approval delay of the sponsorship claims")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{86'400'000}));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help too. exit prints the help or the error and returns 0 for help; each
    // other code is folded into kUsage, so scripts see one code for a bad command line.
    int rc = app.exit(e);
    return rc == 0 ? 0 : nl::exit_code::kUsage;
  }

  // Read only after parse, which is what sets regtest.
  const nl::Network network = regtest ? nl::Network::kRegtest : nl::Network::kMainnet;

  // parsed() is true for a command named on the command line. Each level accepts one command at
  // most, so the order of these branches does not matter.
  if (create->parsed()) {
    auto password = password_from_env();
    if (!password) return nl::exit_code::kUsage;
    return nl::run_identity_create({network, data_dir, *password});
  }
  // Both commands fill the same options. Those that the given command does not have keep their
  // initial values, such as an empty etcd list for `node start`.
  if (start->parsed() || keeper_start->parsed()) {
    auto password = password_from_env();
    if (!password) return nl::exit_code::kUsage;
    nl::NodeStartOptions o;
    o.network = network;
    o.base_dir = data_dir;
    o.listen = listen;
    o.password = *password;
    o.approve_delay_ms = approve_delay;
    o.connect = connect;
    o.serve_peers = serve_peers;
    o.keepers_file = keepers_file;
    o.keeper = keeper_start->parsed();
    o.etcd = etcd;
    o.etcd_ca = etcd_ca;
    o.etcd_cert = etcd_cert;
    o.etcd_key = etcd_key;
    // The second password is demanded only with --etcd-user, so a keeper whose etcd runs without
    // authentication need not set the variable. `node start` has no such option and skips this.
    if (!etcd_user.empty()) {
      const char* etcd_password = std::getenv("NAUTILINE_ETCD_PASSWORD");
      if (!etcd_password || !*etcd_password) {
        std::cerr << "NAUTILINE_ETCD_PASSWORD is not set: the etcd user's password comes from the "
                     "environment\n";
        return nl::exit_code::kUsage;
      }
      o.etcd_user = etcd_user;
      o.etcd_password = etcd_password;
    }
    o.verify_all_work = verify_all_work;
    o.dial_from = dial_from;
    return nl::run_node_start(o);
  }
  if (keeper_key->parsed()) {
    auto password = password_from_env();
    if (!password) return nl::exit_code::kUsage;
    return nl::run_keeper_key({network, data_dir, *password});
  }
  if (keeper_prefix->parsed()) {
    // The values in braces are matched by position, so their order must follow the options type.
    return nl::run_world_prefix({network, keepers_file, approve_delay});
  }
  if (open_offer->parsed()) {
    auto password = password_from_env();
    if (!password) return nl::exit_code::kUsage;
    return nl::run_open_offer(
        {network, data_dir, *password, offer_slots, offer_scope, offer_difficulty});
  }
  if (populate->parsed()) {
    // claims, moves, history, history_days and junk are all ints matched by position: two of them
    // swapped would still compile and fill the chain with the wrong numbers.
    return nl::run_dev_populate(
        {network, data_dir, claims, moves, history, history_days, junk, approve_delay});
  }
  // A group without its command (`nl node`) or no command at all.
  CLI::App* shown = &app;
  // Picks the help to print: `nl keeper` shows the keeper commands, while a bare `nl` matches no
  // group and shows the top level. Either way the exit code is kUsage, so a script does not take
  // it for success.
  for (CLI::App* group : {identity, node, keeper, sponsor, dev}) {
    if (group->parsed()) shown = group;
  }
  std::cerr << "nl: a command is required\n" << shown->help();
  return nl::exit_code::kUsage;
}
