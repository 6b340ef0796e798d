// Runs the real nl binary in temporary folders and talks to it over real HTTP, as an
// independent client with its own keys, Argon2id and claim search would.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "client_support.hpp"
#include "util/bech32m.hpp"

namespace {

using namespace nltest;

const std::string kSpace = SKARROW_SPACE;
const std::string kSponsor = GAME_SPONSOR;
// Short enough for sponsor() to finish soon, yet long enough for a test to see a claim while it is
// still pending.
const std::vector<std::string> kFastApproval = {"--sponsor-approve-delay-ms", "150"};

// Reads in binary, because tests compare whole files byte for byte. A missing file gives an empty
// string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps just the permission bits: a regular file of mode 0100600 gives 0600. For a missing file
// the zeroed structure gives 0, so a comparison with 0600 fails as it should.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Gives a test its own temporary folder and the steps most tests share: create_identity(), then
// start_node(), then sponsor() for a key that is to post. A regtest node keeps its files in
// "node-regtest" beside base_, so both lie under root_ and go with it. Tests hold their node in a
// local variable, which is destroyed before TearDown removes the folder.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init() returns 1 when the library was set up by an earlier test, so anything from 0
    // up is success.
    ASSERT_GE(sodium_init(), 0);
    root_ = make_temp_dir();
    base_ = root_ / "node";
  }
  void TearDown() override { fs::remove_all(root_); }

  // An ASSERT in a helper leaves the helper and not the test, so after a failure here the test
  // goes on and stumbles over its next step.
  void create_identity(bool regtest = true) {
    std::vector<std::string> args;
    if (regtest) args.push_back("--regtest");
    for (const char* a : {"identity", "create", "--data-dir"}) args.emplace_back(a);
    args.push_back(base_.string());
    RunResult r = run_nl(args, password_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Expects success without stopping, since a function that returns a value cannot use ASSERT;
  // tests therefore assert ready() themselves. Options passed in replace the fast approval instead
  // of adding to it.
  std::unique_ptr<NodeProcess> start_node(std::vector<std::string> extra = kFastApproval) {
    auto node = std::make_unique<NodeProcess>(base_, password_, true, std::move(extra));
    EXPECT_TRUE(node->ready()) << node->stderr_text();
    return node;
  }

  // Asks the node afresh each time, so slots_remaining is the current count. Without a matching
  // offer it records a failure and returns an empty object.
  static Json genesis_offer(NodeProcess& node) {
    const Json offers = node.result("list_sponsorship_offers");
    for (const Json& o : offers["offers"]) {
      if (o["sponsor_pubkey"] == kSponsor) return o;
    }
    ADD_FAILURE() << "no offer of the game sponsor";
    return Json::object();
  }

  static bool sponsored(NodeProcess& node, const ClientKey& key) {
    Json s = node.result("get_sponsorship_status", {{"identity", key.pk_hex()}});
    return s["has_sponsorship"] == true;
  }

  // Takes the difficulty from the offer, mines and sends the claim, then polls every 50 ms until
  // the approval shows, for at most 10 seconds. Approval is not part of the claim's answer, so
  // posting straight after the claim could still be refused.
  static void sponsor(NodeProcess& node, const ClientKey& key) {
    Json offer = genesis_offer(node);
    int difficulty = offer["requirements"]["min_pow_difficulty"].get<int>();
    node.result("claim_sponsorship_offer",
                claim_params(key, offer["offer_id"].get<std::string>(), difficulty));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!sponsored(node, key)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "approval never came";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Makes a move as the game writes it, with the authoring time in milliseconds: "heartbeat"
  // becomes "heartbeat #1700000000000~". The changing number also keeps repeated moves from being
  // the same text.
  static std::string move(const std::string& text) {
    return text + " #" + std::to_string(now_millis()) + "~";
  }

  fs::path root_, base_;
  std::string password_ = "0123456789abcdef0123456789abcdef";
};

// --- command lines and exit codes ---

TEST_F(NodeTest, ExitCodesOfIdentityAndStart) {
  // The same command is run against a folder without an identity, with a wrong password and with
  // none, and the exit codes tell the causes apart: 3 for an identity that is missing or
  // unreadable, 5 for a wrong password, 2 for no password at all.
  const std::vector<std::string> start = {"--regtest",    "node",     "start",        "--data-dir",
                                          base_.string(), "--listen", "0.0.0.0:45000"};
  RunResult missing = run_nl(start, password_);
  EXPECT_EQ(missing.exit_code, 3) << missing.err;
  EXPECT_NE(missing.err.find("identity"), std::string::npos);

  // The empty last argument leaves the password unset, and the message has to name the variable
  // the user must set.
  RunResult no_password = run_nl({"--regtest", "identity", "create", "--data-dir", base_}, {});
  EXPECT_EQ(no_password.exit_code, 2) << no_password.err;
  EXPECT_NE(no_password.err.find("NAUTILINE_PASSWORD"), std::string::npos);

  create_identity();
  const fs::path identity = root_ / "node-regtest" / "identity.enc";
  ASSERT_TRUE(fs::exists(identity));
  EXPECT_FALSE(fs::exists(base_ / "identity.enc")) << "regtest keeps its files in the sibling";
  EXPECT_EQ(mode_of(identity), 0600u);
  // The bytes are kept to show that the second create, which must fail, did not touch the file.
  const std::string before = slurp(identity);

  RunResult again = run_nl({"--regtest", "identity", "create", "--data-dir", base_}, password_);
  EXPECT_NE(again.exit_code, 0);
  EXPECT_FALSE(again.err.empty());
  EXPECT_EQ(slurp(identity), before) << "an identity is never overwritten";

  RunResult wrong = run_nl(start, "not-the-password");
  EXPECT_EQ(wrong.exit_code, 5) << wrong.err;
  // A rejected password must not turn up in the error text, where it could end in a log.
  EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos);

  RunResult unset = run_nl(start, {});
  EXPECT_EQ(unset.exit_code, 2) << unset.err;
  EXPECT_NE(unset.err.find("NAUTILINE_PASSWORD"), std::string::npos);

  // A folder of its own, so that the good identity stays as it is. The file exists but is no
  // identity, which counts as 3, like a missing one, and not as 5.
  fs::create_directories(root_ / "broken-regtest");
  { std::ofstream(root_ / "broken-regtest" / "identity.enc") << "not an identity"; }
  RunResult unreadable = run_nl({"--regtest", "node", "start", "--data-dir",
                                 (root_ / "broken").string(), "--listen", "0.0.0.0:45000"},
                                password_);
  EXPECT_EQ(unreadable.exit_code, 3) << unreadable.err;

  RunResult unknown = run_nl({"frobnicate"}, password_);
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_FALSE(unknown.err.empty());

  RunResult help = run_nl({"--help"}, {});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("identity"), std::string::npos);
}

// Opening a further offer is the game sponsor's alone: the command refuses another identity
// before mining anything, and the node refuses the reserved post of any other author.
TEST_F(NodeTest, OnlyTheGameSponsorOpensAFurtherOffer) {
  create_identity();
  const std::vector<std::string> open = {"--regtest",    "sponsor", "open-offer", "--data-dir",
                                         base_.string(), "--slots", "5"};
  // The fixture's identity was freshly created and is not the game sponsor's, which is what makes
  // the command refuse it.
  auto node = start_node();
  RunResult refused = run_nl(open, password_);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("is not the game sponsor " + kSponsor), std::string::npos)
      << refused.err;
  // The identity is the same wrong one as before, yet the code is 2 and not 1: the number of slots
  // is checked before the question of who is asking.
  RunResult too_many = run_nl(
      {"--regtest", "sponsor", "open-offer", "--data-dir", base_.string(), "--slots", "1000001"},
      password_);
  EXPECT_EQ(too_many.exit_code, 2) << too_many.err;

  const ClientKey player = ClientKey::generate();
  // The player is sponsored first, so the refusal below cannot come from missing sponsorship,
  // which would be -32004 and not -32007.
  sponsor(*node, player);
  const Json reply = node->call(
      "submit_post", post_params(player, SKARROW_SPACE, "nautiline:open-offer", R"({"slots":5})"));
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  EXPECT_EQ(reply["error"]["code"], -32007);
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("only the game sponsor"),
            std::string::npos)
      << reply.dump();
  // Still the one offer from the start: neither the command nor the post has opened another.
  EXPECT_EQ(node->result("list_sponsorship_offers")["offers"].size(), 1u);
}

TEST_F(NodeTest, SecondNodeOnTheSameFolderCannotTakeTheLock) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  // A free port is chosen so that the shared folder is the only thing the two nodes can clash
  // over.
  RunResult second = run_nl({"--regtest", "node", "start", "--data-dir", base_.string(), "--listen",
                             "0.0.0.0:" + std::to_string(free_port_pair())},
                            password_);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("could not acquire lock"), std::string::npos) << second.err;

  // populate writes the same chain and has to respect the same lock. It is given no password,
  // which it does not need.
  RunResult populate =
      run_nl({"--regtest", "dev", "populate", "--data-dir", base_.string(), "--claims", "1"}, {});
  EXPECT_NE(populate.exit_code, 0);
  EXPECT_NE(populate.err.find("could not acquire lock"), std::string::npos) << populate.err;

  // The node that holds the lock goes on answering after both attempts.
  EXPECT_EQ(node->result("get_info")["network"], "regtest");
}

TEST_F(NodeTest, SecondNodeCannotShareTheRpcPort) {
  // Two listeners on one port would split a client's calls between two nodes.
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  // Its own folder and identity, so that the lock is free and the port is the only thing in the
  // way.
  const fs::path other = base_.parent_path() / "other";
  ASSERT_EQ(run_nl({"--regtest", "identity", "create", "--data-dir", other.string()}, password_)
                .exit_code,
            0);
  // The RPC port is the listen port plus one, so an equal listen port gives an equal RPC port.
  RunResult second = run_nl({"--regtest", "node", "start", "--data-dir", other.string(), "--listen",
                             "0.0.0.0:" + std::to_string(node->listen_port())},
                            password_);
  EXPECT_NE(second.exit_code, 0);
  EXPECT_NE(second.err.find("could not listen on 127.0.0.1:"), std::string::npos) << second.err;
}

// --- files, authorisation, CORS ---

TEST_F(NodeTest, WritesItsFilesAndRefusesCallsWithoutTheCookie) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const fs::path d = node->data_dir();
  EXPECT_EQ(node->addr_text(), "127.0.0.1:" + std::to_string(node->listen_port() + 1));
  EXPECT_EQ(mode_of(d / ".cookie"), 0600u);
  EXPECT_EQ(mode_of(d / ".rpc_addr"), 0600u);
  EXPECT_GE(node->cookie().size(), 32u);
  // Whoever reads the node's output must not learn the cookie or the password from it.
  EXPECT_EQ(node->stdout_text().find(node->cookie()), std::string::npos);
  EXPECT_EQ(node->stderr_text().find(node->cookie()), std::string::npos);
  EXPECT_EQ(node->stdout_text().find(password_), std::string::npos);

  const std::string body = R"({"jsonrpc":"2.0","method":"get_info","params":{},"id":1})";
  httplib::Client client("127.0.0.1", node->rpc_port());
  auto anonymous = client.Post("/", body, "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  httplib::Client wrong("127.0.0.1", node->rpc_port());
  // The user name and the cookie are tested apart: here the name is right and the cookie wrong,
  // below the cookie is right and the name wrong. Both get 401.
  wrong.set_basic_auth("__cookie__", "not-the-cookie");
  EXPECT_EQ(wrong.Post("/", body, "application/json")->status, 401);

  httplib::Client wrong_user("127.0.0.1", node->rpc_port());
  wrong_user.set_basic_auth("someone", node->cookie().c_str());
  EXPECT_EQ(wrong_user.Post("/", body, "application/json")->status, 401);

  // A valid submission without the cookie does no work.
  ClientKey key = ClientKey::generate();
  Json call;
  call["jsonrpc"] = "2.0";
  call["method"] = "claim_sponsorship_offer";
  call["params"] = claim_params(key, genesis_offer(*node)["offer_id"], 8);
  call["id"] = 2;
  EXPECT_EQ(client.Post("/", call.dump(), "application/json")->status, 401);
  // Asked with the cookie: the claim sent without it must have left no pending entry, which a 401
  // alone would not prove.
  Json status = node->result("get_sponsorship_status", {{"identity", key.pk_hex()}});
  EXPECT_TRUE(status["pending_claim"].is_null());

  // Nothing listens on the peer port, and the RPC port only on the loopback.
  httplib::Client peer("127.0.0.1", node->listen_port());
  // One second is enough on the same machine and keeps the test short where a packet is dropped
  // instead of refused.
  peer.set_connection_timeout(1, 0);
  EXPECT_FALSE(peer.Get("/"));
  ifaddrs* ifs = nullptr;
  // Walks the machine's IPv4 addresses and expects no answer on those outside the loopback. On a
  // machine without such an address the loop checks nothing.
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      httplib::Client other(text, node->rpc_port());
      other.set_connection_timeout(1, 0);
      EXPECT_FALSE(other.Post("/", body, "application/json")) << text;
    }
    freeifaddrs(ifs);
  }
}

TEST_F(NodeTest, AnswersPreflightOnlyForTheShellAndLocalPages) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  httplib::Client client("127.0.0.1", node->rpc_port());
  struct Case {
    std::string origin;
    bool allowed;
  };
  const Case cases[] = {{"skarrow://localhost", true},
                        {"http://localhost:5195", true},
                        {"http://127.0.0.1:4173", true},
                        {"https://evil.example", false},
                        {"http://localhost.evil.example", false},
                        {"null", false}};
  const std::string body = R"({"jsonrpc":"2.0","method":"get_info","params":{},"id":1})";
  for (const Case& c : cases) {
    httplib::Headers pre = {{"Origin", c.origin},
                            {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "content-type,authorization"}};
    // Sent without the cookie, as browsers send a preflight without credentials; a demand for the
    // cookie here would block the allowed pages too.
    auto res = client.Options("/", pre);
    ASSERT_TRUE(res);
    if (c.allowed) {
      EXPECT_EQ(res->status, 204) << c.origin;
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.origin);
      EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("Authorization"),
                std::string::npos);
    } else {
      EXPECT_EQ(res->status, 403) << c.origin;
      EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.origin;
    }
    httplib::Headers post = {{"Origin", c.origin}};
    httplib::Client authed("127.0.0.1", node->rpc_port());
    // With the right cookie a foreign origin still gets 403, so the origin check does not depend
    // on the authorisation.
    authed.set_basic_auth("__cookie__", node->cookie().c_str());
    auto call = authed.Post("/", post, body, "application/json");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, c.allowed ? 200 : 403) << c.origin;
    if (c.allowed) {
      EXPECT_EQ(call->get_header_value("Access-Control-Allow-Origin"), c.origin);
      // The answer names the caller's origin; a wildcard would open the reply to pages from
      // anywhere.
      EXPECT_NE(call->get_header_value("Access-Control-Allow-Origin"), "*");
    }
  }
}

TEST_F(NodeTest, EnvelopeErrorsUseTheStandardCodes) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  httplib::Client client("127.0.0.1", node->rpc_port());
  client.set_basic_auth("__cookie__", node->cookie().c_str());
  // Expects HTTP 200 even for errors, which travel in the JSON-RPC body. The reply is parsed as
  // well, so a reply that was not valid UTF-8 would fail here.
  auto code_of = [&](const std::string& body) {
    auto res = client.Post("/", body, "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Json reply = Json::parse(res->body);
    return reply["error"]["code"].get<int>();
  };
  // The cases go from the outside in: text that is no JSON, an envelope that is no valid request
  // (an empty batch or a wrong version), an unknown method, then parameters that are missing, of
  // the wrong shape or not hexadecimal.
  EXPECT_EQ(code_of("{not json"), -32700);
  EXPECT_EQ(code_of("[]"), -32600);
  EXPECT_EQ(code_of(R"({"jsonrpc":"1.0","method":"get_info","id":1})"), -32600);
  EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","method":"nope","params":{},"id":1})"), -32601);
  EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","method":"submit_post","params":{},"id":1})"), -32602);
  EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","method":"get_info","params":[1],"id":1})"), -32602);
  EXPECT_EQ(
      code_of(R"({"jsonrpc":"2.0","method":"sign_message","params":{"message":"xyz"},"id":1})"),
      -32602);

  // Caller text can neither forge a log line nor break the reply's or the log's UTF-8.
  EXPECT_EQ(code_of(R"({"jsonrpc":"2.0","method":"x\nFORGED LINE","id":1})"), -32601);
  EXPECT_EQ(code_of("\xff\xfe{"), -32700);
  // The method name above held a line break and the body above held bytes that no UTF-8 text
  // contains; both outputs are searched for either of them in raw form.
  const std::string log = node->stdout_text() + node->stderr_text();
  EXPECT_EQ(log.find("\nFORGED LINE"), std::string::npos);
  EXPECT_EQ(log.find('\xff'), std::string::npos);

  auto batch = client.Post(
      "/",
      R"([{"jsonrpc":"2.0","method":"get_info","id":1},{"jsonrpc":"2.0","method":"x","id":2}])",
      "application/json");
  Json replies = Json::parse(batch->body);
  // The answers keep the order of the calls, and the failure of the second does not take the first
  // one's result away.
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].contains("result"));
  EXPECT_EQ(replies[1]["error"]["code"], -32601);
}

TEST_F(NodeTest, NodeSignsWithItsIdentity) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  Json id = node->result("get_identity_info");
  EXPECT_EQ(id["has_identity"], true);
  const std::string pk = id["public_key"];
  ASSERT_EQ(pk.size(), 64u);
  EXPECT_TRUE(std::regex_match(pk, std::regex("[0-9a-f]{64}")));
  std::string hrp;
  // The address decodes to 33 bytes; the 32 after the first one have to be the public key that the
  // node also gives in hexadecimal.
  auto payload = nl::bech32m::decode_payload(id["address"].get<std::string>(), &hrp);
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->size(), 33u);
  EXPECT_EQ(hex(payload->data() + 1, 32), pk);

  std::vector<std::uint8_t> message(41, 0x5a);
  Json signed_ = node->result("sign_message", {{"message", hex(message)}});
  auto sig = unhex(signed_["signature"]);
  ASSERT_EQ(sig.size(), 64u);
  auto key = unhex(pk);
  // Zero means the signature is good. It is checked over the plain message bytes, so the node has
  // to sign just what it was given, with nothing put in front.
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()), 0);
}

// --- the game's whole road as an outside client ---

TEST_F(NodeTest, OutsideClientSponsorsItselfFoundsAClaimAndMoves) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  ClientKey key = ClientKey::generate();
  // The client's key has to differ from the node's, or the steps below could succeed on the node's
  // own identity.
  ASSERT_NE(key.pk_hex(), node->result("get_identity_info")["public_key"]);

  Json status = node->result("get_sponsorship_status", {{"identity", key.pk_hex()}});
  EXPECT_EQ(status["has_sponsorship"], false);
  EXPECT_EQ(status["is_sponsored"], false);

  Json offer = genesis_offer(*node);
  EXPECT_EQ(offer["offer_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(offer["auto_approve"], true);
  EXPECT_EQ(offer["space_scope"], kSpace);
  // Kept as the starting count, against which the claim and its refused repetition are measured.
  const std::int64_t slots = offer["slots_remaining"];
  EXPECT_GT(slots, 1000);
  const int difficulty = offer["requirements"]["min_pow_difficulty"];
  EXPECT_GE(difficulty, 1);

  Json claimed = node->result("claim_sponsorship_offer",
                              claim_params(key, offer["offer_id"].get<std::string>(), difficulty));
  EXPECT_EQ(claimed["status"], "pending");
  // The slot is taken when the claim arrives, not when it is approved. This check and the next one
  // run within the 150 ms in which the claim is still pending.
  EXPECT_EQ(genesis_offer(*node)["slots_remaining"], slots - 1);
  EXPECT_FALSE(node->result("get_sponsorship_status", {{"identity", key.pk_hex()}})["pending_claim"]
                   .is_null());
  // A second claim while the first waits is refused, and takes no slot.
  Json dup =
      node->call("claim_sponsorship_offer", claim_params(key, offer["offer_id"], difficulty));
  EXPECT_EQ(dup["error"]["code"], -32007);
  EXPECT_EQ(genesis_offer(*node)["slots_remaining"], slots - 1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!sponsored(*node, key)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  status = node->result("get_sponsorship_status", {{"identity", key.pk_hex()}});
  EXPECT_EQ(status["is_sponsored"], true);
  EXPECT_EQ(status["sponsor_pubkey"], kSponsor);

  // After approval the same request is refused for another reason: the code is -32007 as before,
  // but the message now says that the identity is already sponsored.
  Json again =
      node->call("claim_sponsorship_offer", claim_params(key, offer["offer_id"], difficulty));
  EXPECT_EQ(again["error"]["code"], -32007);
  EXPECT_NE(again["error"]["message"].get<std::string>().find("already sponsored"),
            std::string::npos);

  // Read before posting, as the lower bound for the created_at that the node gives the claim.
  const std::int64_t before_ms = now_millis();
  const std::string body = claim_body("Brine Hollow", 3, -2);
  Json post = node->result("submit_post", post_params(key, kSpace, "Brine Hollow", body));
  const std::string claim_id = post["content_id"];
  EXPECT_TRUE(std::regex_match(claim_id, std::regex("sha256:[0-9a-f]{64}")));

  const std::string m1 = move("heartbeat");
  const std::string m2 = move("build farm");
  Json r1 = node->result("submit_reply", reply_params(key, claim_id, m1));
  Json r2 = node->result("submit_reply", reply_params(key, claim_id, m2));
  EXPECT_NE(r1["content_id"], r2["content_id"]);

  // One post and two replies were sent, and the list must hold the post alone.
  Json posts =
      node->result("list_space_posts",
                   {{"space_id", kSpace}, {"limit", 500}, {"offset", 0}, {"sort", "recent"}});
  ASSERT_EQ(posts["items"].size(), 1u);
  const Json& item = posts["items"][0];
  EXPECT_EQ(item["content_id"], claim_id);
  EXPECT_EQ(item["title"], "Brine Hollow");
  // The list puts the title and a blank line in front of the body, while get_content below returns
  // the body as it was submitted.
  EXPECT_EQ(item["body"], "Brine Hollow\n\n" + body);
  EXPECT_TRUE(item["parent_id"].is_null());
  EXPECT_GE(item["created_at"].get<std::int64_t>(), before_ms);
  auto payload = nl::bech32m::decode_payload(item["author_id"].get<std::string>());
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(hex(payload->data() + 1, 32), key.pk_hex());

  Json content = node->result("get_content", {{"content_id", claim_id}});
  EXPECT_EQ(content["body"], body);
  EXPECT_EQ(content["author_id"], item["author_id"]);

  Json replies =
      node->result("get_replies", {{"content_id", claim_id}, {"limit", 1000}, {"depth_limit", 1}});
  ASSERT_EQ(replies["replies"].size(), 2u);
  EXPECT_EQ(replies["replies"][0]["body"], m1);
  EXPECT_EQ(replies["replies"][1]["body"], m2);
  // Replies name their author by the hexadecimal key, whereas the posts above gave a bech32m
  // address that had to be decoded first.
  EXPECT_EQ(replies["replies"][0]["author_id"], key.pk_hex());
  // The two replies lie in different blocks, in the order they were sent.
  EXPECT_LT(replies["replies"][0]["block_height"].get<int>(),
            replies["replies"][1]["block_height"].get<int>());
  EXPECT_GE(replies["replies"][1]["created_at"].get<std::int64_t>(),
            replies["replies"][0]["created_at"].get<std::int64_t>());

  const Json info = node->result("get_info");
  // One block for the claim and one for each reply make 3; the sponsorship before them added none.
  EXPECT_EQ(info["height"], 3);
  // A solo chain is its own world: nothing to catch up with.
  EXPECT_EQ(info["sync"], Json({{"state", "solo"}, {"height", 3}, {"signed_height", nullptr}}));

  // A reply to a reply is below the claim's direct replies.
  Json nested = node->result("submit_reply", reply_params(key, r1["content_id"], "a whisper"));
  // With depth_limit 1 the count stays at 2, although the claim now has a third message below it.
  EXPECT_EQ(node->result("get_replies",
                         {{"content_id", claim_id}, {"limit", 1000}, {"depth_limit", 1}})["replies"]
                .size(),
            2u);
  // With depth_limit 2 the nested reply appears after the two direct ones, with its depth and its
  // real parent.
  Json deep =
      node->result("get_replies", {{"content_id", claim_id}, {"limit", 1000}, {"depth_limit", 2}});
  ASSERT_EQ(deep["replies"].size(), 3u);
  EXPECT_EQ(deep["replies"][2]["content_id"], nested["content_id"]);
  EXPECT_EQ(deep["replies"][2]["depth"], 2);
  EXPECT_EQ(deep["replies"][2]["parent_id"], r1["content_id"]);
  EXPECT_EQ(node->result("request_content", {{"content_id", claim_id}})["status"], "kept");
  EXPECT_NE(node->stdout_text().find("accepted reply " + r2["content_id"].get<std::string>()),
            std::string::npos);
}

// --- every refusal names its reason and stores nothing ---

TEST_F(NodeTest, EveryRefusalLeavesNothingStored) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  ClientKey author = ClientKey::generate();
  ClientKey other = ClientKey::generate();
  // Only author is sponsored. other stays without sponsorship throughout, for the cases of foreign
  // signatures and unsponsored authors.
  sponsor(*node, author);
  Json claim =
      node->result("submit_post", post_params(author, kSpace, "Vent", claim_body("Vent", 0, 0)));
  const std::string claim_id = claim["content_id"];
  // Kept whole because it serves twice: sent again unchanged it must count as the same action, and
  // later its proof of work is put on a different body.
  Json accepted_reply = reply_params(author, claim_id, move("heartbeat"));
  const Json accepted = node->result("submit_reply", accepted_reply);
  // Sent again, it is the same action: answered as accepted, stored once.
  const Json resent = node->result("submit_reply", accepted_reply);
  EXPECT_EQ(resent["content_id"], accepted["content_id"]);
  EXPECT_EQ(resent["created_at"], accepted["created_at"]);

  // Read once and used for all the timestamp cases. The ones next to an edge leave 60 seconds of
  // room, so the cases from here to the last of them have to run within that minute.
  const std::uint64_t now = static_cast<std::uint64_t>(now_seconds());
  using Maker = std::function<Json()>;
  struct Case {
    std::string name;
    std::string method;
    // A function and not a finished value, so that mining and signing happen when the case runs
    // and not while the table is built.
    Maker params;
    int code;
    std::string message;
  };
  // Compares the code and a fragment of the message, since several refusals share a code: five
  // different causes answer -32002 here.
  auto expect_refused = [&](const Case& c) {
    Json reply = node->call(c.method, c.params());
    ASSERT_TRUE(reply.contains("error")) << c.name;
    EXPECT_EQ(reply["error"]["code"], c.code) << c.name << ": " << reply.dump();
    EXPECT_NE(reply["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << c.name << ": " << reply["error"]["message"];
  };
  const std::vector<Case> cases = {
      {"pow hash not the Argon2id of the submission", "submit_reply",
       [&] {
         Json p = reply_params(author, claim_id, move("harvest"));
         std::string h = p["pow_hash"];
         // The last digit is changed, to 1 if it was 0 and otherwise to 0, so the hash is certain
         // to differ while its front, where the zero bits count, stays as it was. What must catch
         // it is computing the hash again.
         h[63] = h[63] == '0' ? '1' : '0';
         p["pow_hash"] = h;
         return p;
       },
       -32002, "proof of work does not verify"},
      {"pow hash short of its difficulty", "submit_reply",
       [&] {
         Json p = reply_params(author, claim_id, move("harvest"));
         // A hash of f digits has no leading zero bit. It is not the true hash either, yet the
         // message speaks of the difficulty, so that is checked before the costly Argon2id.
         p["pow_hash"] = std::string(64, 'f');
         return p;
       },
       -32002, "proof of work does not meet difficulty 4"},
      {"difficulty below the network minimum", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 2); }, -32002,
       "below the minimum 4"},
      {"difficulty one below the network minimum", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 3); }, -32002,
       "proof of work difficulty 3 is below the minimum 4 for a reply on regtest"},
      {"genuine Argon2id hash with fewer zero bits than it claims", "submit_reply",
       [&] { return reply_params_short_of(author, claim_id, move("harvest"), 4); }, -32002,
       "proof of work does not meet difficulty 4"},
      {"work mined with another profile", "submit_reply",
       [&] {
         // Mined at the right difficulty but with mainnet's Argon2id settings; the regtest node
         // computes another hash from the same input.
         return reply_params(author, claim_id, move("harvest"), 4, std::nullopt, kMainnetProfile);
       },
       -32002, "proof of work does not verify"},
      {"signature by another key", "submit_reply",
       [&] {
         Json p = reply_params(author, claim_id, move("harvest"));
         // The other key signs the same body hash and timestamp, and the proof of work is
         // untouched, so the signer is the one thing wrong.
         p["signature"] = action_signature(other, sha256(p["body"].get<std::string>()),
                                           p["timestamp"].get<std::uint64_t>());
         return p;
       },
       -32003, "signature does not verify for author " + author.pk_hex()},
      {"unsponsored author", "submit_post",
       [&] { return post_params(other, kSpace, "Squat", claim_body("Squat", 9, 9)); }, -32004,
       "author " + other.pk_hex() + " is not sponsored for space " + kSpace},
      {"reply by an unsponsored author", "submit_reply",
       [&] { return reply_params(other, claim_id, move("harvest")); }, -32004,
       "author " + other.pk_hex() + " is not sponsored for space " + kSpace},
      {"space outside the sponsorship's scope", "submit_post",
       [&] { return post_params(author, "another-space", "Away", claim_body("Away", 4, 4)); },
       -32004, "is not sponsored for space another-space"},
      {"tampered body", "submit_reply",
       [&] {
         Json p = reply_params(author, claim_id, move("build farm"));
         // The body is exchanged after signing. The signature covers the SHA-256 of the body, so
         // it no longer fits.
         p["body"] = move("build beacon");
         return p;
       },
       -32003, "signature does not verify"},
      {"tampered title", "submit_post",
       [&] {
         Json p = post_params(author, kSpace, "Ridge", claim_body("Ridge", 6, 0));
         // The title is part of what a post's author signs, so changing it alone has to break the
         // signature.
         p["title"] = "Ridge2";
         return p;
       },
       -32003, "signature does not verify"},
      {"stale timestamp", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 4, now - 3 * 3600); }, -32005,
       "outside the accepted window"},
      {"timestamp from the future", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 4, now + 3600); }, -32005,
       "outside the accepted window"},
      {"timestamp a minute before the 2-hour window", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 4, now - 7200 - 60); }, -32005,
       "outside the accepted window"},
      {"timestamp a minute past the 10-minute window", "submit_reply",
       [&] { return reply_params(author, claim_id, move("harvest"), 4, now + 600 + 60); }, -32005,
       "outside the accepted window"},
      {"spent proof of work on another action", "submit_reply",
       [&] {
         Json p = accepted_reply;
         p["body"] = move("heartbeat again");
         // Signed again for the new body, so that this is a valid but different action; the one
         // thing left to refuse is the proof of work, which accepted_reply has used up.
         p["signature"] = action_signature(author, sha256(p["body"].get<std::string>()),
                                           p["timestamp"].get<std::uint64_t>());
         return p;
       },
       -32006, "has already been used"},
      {"reply to an unknown parent", "submit_reply",
       [&] { return reply_params(author, "sha256:" + std::string(64, '0'), move("harvest")); },
       -32001, "not found"},
      {"pow_nonce of the wrong type", "submit_reply",
       [&] {
         Json p = reply_params(author, claim_id, move("harvest"));
         // A nonce is unsigned, so a negative number is a wrong parameter (-32602) and does not
         // get as far as the proof of work.
         p["pow_nonce"] = -1;
         return p;
       },
       -32602, "pow_nonce"},
  };

  // Chain height, number of posts and number of replies; a refused action that was stored after
  // all would change at least one of them.
  auto snapshot = [&] {
    Json info = node->result("get_info");
    Json posts = node->result("list_space_posts", {{"space_id", kSpace}, {"limit", 500}});
    Json replies = node->result("get_replies", {{"content_id", claim_id}, {"limit", 1000}});
    return std::make_tuple(info["height"].get<int>(), posts["items"].size(),
                           replies["replies"].size());
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    // A fatal failure inside the lambda only leaves the lambda; this macro makes it end the test.
    ASSERT_NO_FATAL_FAILURE(expect_refused(c));
    EXPECT_EQ(snapshot(), before) << c.name;
  }

  // A minute inside both edges of the window, at the minimum difficulty: accepted.
  for (const std::uint64_t ts : {now - 7200 + 60, now + 600 - 60}) {
    // The window is 7200 seconds back and 600 ahead, so now - 7140 and now + 540 lie inside. The
    // counts change from here on, which is why these two come after the refusals.
    Json reply = node->call("submit_reply", reply_params(author, claim_id, move("harvest"), 4, ts));
    EXPECT_TRUE(reply.contains("result")) << ts - now << ": " << reply.dump();
  }

  // Claim refusals: no slot taken, no pending claim, not sponsored.
  Json offer = genesis_offer(*node);
  const std::string offer_id = offer["offer_id"];
  const int difficulty = offer["requirements"]["min_pow_difficulty"];
  const std::int64_t slots = offer["slots_remaining"];
  // Stays unsponsored through all the claim cases, so its status can be checked after each of
  // them.
  ClientKey newcomer = ClientKey::generate();
  const std::vector<Case> claims = {
      {"claim hash not the SHA-256 of its input", "claim_sponsorship_offer",
       [&] {
         Json p = claim_params(newcomer, offer_id, difficulty);
         // The hash still belongs to the old nonce, so computing it again gives a different value.
         p["pow_nonce"] = p["pow_nonce"].get<std::uint64_t>() + 1;
         return p;
       },
       -32002, "claim proof of work does not verify"},
      {"claim below the offer's difficulty", "claim_sponsorship_offer",
       [&] { return claim_params(newcomer, offer_id, 1); }, -32002,
       "below the offer's minimum " + std::to_string(difficulty)},
      {"claim signed by another key", "claim_sponsorship_offer",
       [&] {
         Json p = claim_params(newcomer, offer_id, difficulty);
         Json q = claim_params(other, offer_id, difficulty);
         // Two complete claims are made and the signature of one is moved to the other. The rest
         // of the newcomer's claim stays valid.
         p["signature"] = q["signature"];
         return p;
       },
       -32003, "signature does not verify for claimant " + newcomer.pk_hex()},
      {"claim with a stale timestamp", "claim_sponsorship_offer",
       [&] { return claim_params(newcomer, offer_id, difficulty, now - 3 * 3600); }, -32005,
       "outside the accepted window"},
      {"claim of an unknown offer", "claim_sponsorship_offer",
       [&] { return claim_params(newcomer, std::string(32, 'a'), difficulty); }, -32001,
       "not found"},
      {"claim by an identity already sponsored", "claim_sponsorship_offer",
       [&] { return claim_params(author, offer_id, difficulty); }, -32007, "already sponsored"},
  };
  for (const Case& c : claims) {
    ASSERT_NO_FATAL_FAILURE(expect_refused(c));
    // Each refusal has to leave the slot count where it was. The last case concerns author, but
    // the status below is still the newcomer's, which must not change either.
    EXPECT_EQ(genesis_offer(*node)["slots_remaining"], slots) << c.name;
    Json status = node->result("get_sponsorship_status", {{"identity", newcomer.pk_hex()}});
    EXPECT_EQ(status["has_sponsorship"], false) << c.name;
    EXPECT_TRUE(status["pending_claim"].is_null()) << c.name;
  }
  EXPECT_NE(node->stderr_text().find("refused"), std::string::npos);
}

// --- hostile local clients ---
// Any program on the machine, and any page in a browser, can reach the port without the cookie.

namespace {

// Builds the header value by hand, because the tests below send raw requests that an HTTP library
// would not send.
std::string basic_auth(const std::string& cookie) {
  const std::string user = "__cookie__:" + cookie;
  // ENCODED_LEN includes the closing zero byte: a 32-character cookie with "__cookie__:" is 43
  // bytes, which encode to 60 characters and need 61. The resize below cuts the text to its real
  // length.
  std::string b64(sodium_base64_ENCODED_LEN(user.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(user.data()),
                    user.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "Basic " + b64;
}

// Writes a complete request with a correct Content-Length and asks for the connection to be closed
// after the answer. extra_headers goes in front of the blank line, so its lines have to bring
// their own line ends.
std::string post(const std::string& auth, const std::string& body,
                 const std::string& extra_headers = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The JSON-RPC error of a 200 reply's body.
Json rpc_error_of(const RawExchange& r) {
  // The body begins after the blank line that ends the headers. Anything but a 200 reply with a
  // JSON object holding "error" gives null, which the caller's is_object() check turns into a
  // failure.
  const auto start = r.received.find("\r\n\r\n");
  if (r.status() != 200 || start == std::string::npos) return nullptr;
  Json body = Json::parse(r.received.substr(start + 4), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("error")) return nullptr;
  return body["error"];
}

}  // namespace

TEST_F(NodeTest, HostileBodiesGetJsonRpcErrorsAndTheNodeStaysUp) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const std::string auth = basic_auth(node->cookie());
  // Balanced, so the text is valid JSON and the depth is the only reason to refuse it. A parser
  // that called itself once per level could run out of stack.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  auto batch_of = [](int calls) {
    std::string batch = "[";
    for (int i = 0; i < calls; ++i)
      batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","method":"get_info","id":)" +
               std::to_string(i) + "}";
    return batch + "]";
  };
  struct Case {
    std::string name, body;
    int code;
    std::string message;
  };
  // The deep value is tried in each field that accepts any JSON. 1e400 and 401 nines lie beyond
  // the range of a double, about 1.8e308. The batch has one call more than the limit of 100.
  const std::vector<Case> cases = {
      {"params nested 60,000 deep",
       R"({"jsonrpc":"2.0","method":"get_info","id":1,"params":{"x":)" + deep + "}}", -32700,
       "nesting deeper than 64"},
      {"id nested 60,000 deep", R"({"jsonrpc":"2.0","method":"get_info","id":)" + deep + "}",
       -32700, "nesting deeper than 64"},
      {"method nested 60,000 deep", R"({"jsonrpc":"2.0","id":1,"method":)" + deep + "}", -32700,
       "nesting deeper than 64"},
      {"an id of 1e400", R"({"jsonrpc":"2.0","method":"get_info","id":1e400})", -32700,
       "parse error"},
      {"an id of 401 digits",
       R"({"jsonrpc":"2.0","method":"get_info","id":)" + std::string(401, '9') + "}", -32700,
       "parse error"},
      {"a batch of 101 calls", batch_of(101), -32600,
       "a batch holds at most 100 calls, this one 101"},
  };
  for (const Case& c : cases) {
    const RawExchange r = raw_http(node->rpc_port(), post(auth, c.body), std::chrono::seconds(10));
    const Json error = rpc_error_of(r);
    // Shows at most 300 characters of the reply, since an answer could be as long as the request.
    ASSERT_TRUE(error.is_object()) << c.name << ": " << r.received.substr(0, 300);
    EXPECT_EQ(error["code"], c.code) << c.name;
    EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos)
        << c.name << ": " << error["message"];
  }
  EXPECT_EQ(node->result("get_info")["network"], "regtest") << "the node is still up";

  // A full batch is answered, and logged on one short line.
  const RawExchange full =
      raw_http(node->rpc_port(), post(auth, batch_of(100)), std::chrono::seconds(10));
  EXPECT_EQ(full.status(), 200);
  EXPECT_EQ(Json::parse(full.received.substr(full.received.find("\r\n\r\n") + 4)).size(), 100u);
  // Looks for the longest line the node has printed. A line naming all 100 calls would need 800
  // characters for "get_info" alone, so a limit of 500 shows that batches are summed up.
  std::string longest;
  std::istringstream lines(node->stdout_text());
  for (std::string line; std::getline(lines, line);)
    if (line.size() > longest.size()) longest = line;
  EXPECT_LT(longest.size(), 500u) << longest.substr(0, 200);
}

TEST_F(NodeTest, EveryMethodChecksContentIdentifiersAlike) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  for (const std::string& id :
       {std::string("not-an-id"), std::string(""), std::string(100 * 1024, 'a'),
        std::string("sha256:xyz"), std::string(":00"), std::string("sha256:"),
        // A SHA-256 identifier has exactly 64 hexadecimal digits.
        "sha256:" + std::string(63, '0'), "sha256:" + std::string(70, '0'),
        "sha256:" + std::string(72, 'a')}) {
    // Three methods take a content identifier, and each of them has to refuse the malformed ones
    // with the same code instead of searching for them.
    for (const char* method : {"get_content", "get_replies", "request_content"}) {
      const Json reply = node->call(method, {{"content_id", id}});
      ASSERT_TRUE(reply.contains("error")) << method << " " << id.substr(0, 20);
      EXPECT_EQ(reply["error"]["code"], -32602) << method << " " << id.substr(0, 20);
      // One of the identifiers is 102,400 characters long, so a reply under 300 bytes cannot
      // contain it.
      EXPECT_LT(reply.dump().size(), 300u) << "the identifier is not echoed back";
    }
  }
  const std::string unknown = "sha256:" + std::string(64, '0');
  // A well-formed but unknown identifier is a different matter: get_content reports that it was
  // not found, while request_content succeeds and answers with the status "unavailable".
  EXPECT_EQ(node->call("get_content", {{"content_id", unknown}})["error"]["code"], -32001);
  EXPECT_EQ(node->result("request_content", {{"content_id", unknown}})["status"], "unavailable");
}

TEST_F(NodeTest, BrokenFramingIsRefusedAtOnce) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const std::string auth = basic_auth(node->cookie());
  // Lacks the blank line on purpose: each case adds its own length or encoding header and then
  // ends the headers itself.
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + auth +
                           "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::string many_headers;
  for (int i = 0; i < 10000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": y\r\n";
  // A chunked body of 9 MiB: over the body limit without ever announcing a length.
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Exactly the size announced before each chunk: chunk sizes are hexadecimal, and 0x100000 is
  // 1,048,576. Nine of them make 9,437,184 bytes, above the limit of 8,388,608.
  const std::string chunk(1024 * 1024, ' ');
  for (int i = 0; i < 9; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, request;
    // Several codes are allowed where more than one is a fair answer to the same fault, such as
    // 400 or 413 for a length that is no usable number.
    std::vector<int> statuses;
  };
  // The 23-digit length does not fit into 64 bits, and 8388609 is one byte above 8 MiB. Both come
  // with a body of two bytes, so the answer has to follow from the header alone.
  const std::vector<Case> cases = {
      {"Content-Length: -1", head + "Content-Length: -1\r\n\r\n{}", {400, 413}},
      {"a 23-digit Content-Length",
       head + "Content-Length: 12345678901234567890123\r\n\r\n{}",
       {400, 413}},
      {"Content-Length over the body limit", head + "Content-Length: 8388609\r\n\r\n{}", {413}},
      {"10,000 header lines", head + many_headers + "Content-Length: 2\r\n\r\n{}", {400, 413, 431}},
      {"a chunked body over the limit", chunked, {413}},
      // Answered before the body is read; the client, still sending, reads the answer.
      {"a 50 MB body with its length",
       head + "Content-Length: 52428800\r\n\r\n" + std::string(52428800, '{'),
       {413}},
  };
  for (const Case& c : cases) {
    // Timed because a node that waited for the announced bytes would answer late or not at all;
    // raw_http gives up after 8 seconds, and the answer has to come within 5.
    const auto begun = std::chrono::steady_clock::now();
    const RawExchange r = raw_http(node->rpc_port(), c.request, std::chrono::seconds(8));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_THAT(c.statuses, ::testing::Contains(r.status()))
        << c.name << ": " << r.received.substr(0, 200);
    // Long before any idle timeout: the answer does not wait for the client.
    EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
  }
  EXPECT_EQ(node->result("get_info")["network"], "regtest");
}

TEST_F(NodeTest, MalformedRequestsAreAnsweredAtOnce) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + basic_auth(node->cookie()) +
      "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name, request;
    // Whether the client closes its sending side after the request. The node then sees the end of
    // the input and has to answer what it has, with the other direction still open.
    bool close_sending;
  };
  // The binary case passes its length because the bytes include zeros, at which a plain C string
  // would end. The cases without the flag leave the connection open, so the node must judge them
  // by their content.
  const std::vector<Case> cases = {
      {"a request line of garbage", "garbage garbage garbage\r\n\r\n", false},
      {"binary bytes without a line end", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00", 8),
       false},
      {"a request line without a version", "POST /\r\n\r\n", false},
      {"a request line cut short by the client", "POST / HT", true},
      {"a body shorter than its length, then the client's side closed",
       head + "Content-Length: 100\r\n\r\n{\"jsonrpc\":", true},
  };
  for (const Case& c : cases) {
    const auto begun = std::chrono::steady_clock::now();
    const RawExchange r =
        raw_http(node->rpc_port(), c.request, std::chrono::seconds(8), c.close_sending);
    EXPECT_EQ(r.status(), 400) << c.name << ": " << r.received.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << c.name;
  }
  EXPECT_EQ(node->result("get_info")["network"], "regtest");
}

TEST_F(NodeTest, IdleAndSlowClientsHoldNoWorker) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const std::string auth = basic_auth(node->cookie());
  // Collects the open sockets: first 500 that send nothing, then 20 that stop in the middle of a
  // body. They stay open while the valid calls are made.
  std::vector<int> held;
  for (int i = 0; i < 500; ++i) held.push_back(connect_loopback(node->rpc_port()));
  // Twenty that send their headers and part of a body, and then nothing.
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_loopback(node->rpc_port());
    // Announces 100 bytes and sends one, so the request passes the authorisation and then stays
    // unfinished.
    const std::string partial =
        "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\nContent-Length: 100\r\n\r\n{";
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  // Valid calls are answered meanwhile (before: every worker was held for 30 s a connection).
  for (int i = 0; i < 5; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(node->result("get_info")["network"], "regtest");
    // Three seconds is far below the time the silent connections are held, so a call that had to
    // wait for one of them would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  }
  // The silent ones are cut off.
  pollfd p{held.front(), POLLIN, 0};
  // Waits up to 30 seconds for the first of the silent connections to have something to read. No
  // data was asked for, so that can only be its end.
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char byte = 0;
  // A return of 0 is the orderly close by the other side; a reset would give -1.
  EXPECT_EQ(::recv(held.front(), &byte, 1, 0), 0) << "closed by the node";
  for (int fd : held) ::close(fd);
}

TEST_F(NodeTest, AFolderThatCannotBeLockedIsAFailureNotAnotherNode) {
  create_identity();
  const fs::path lock = root_ / "node-regtest" / ".lock";
  fs::remove(lock);
  // Opening a folder for writing fails with EISDIR, and the message must say so, where a lock held
  // by someone else would read "could not acquire lock".
  fs::create_directory(lock);  // the lock file cannot be opened for writing
  RunResult r = run_nl(
      {"--regtest", "node", "start", "--data-dir", base_.string(), "--listen", "0.0.0.0:45000"},
      password_);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("Is a directory"), std::string::npos) << r.err;
}

// --- persistence ---

TEST_F(NodeTest, RestartKeepsEverythingAndRemovesItsFilesOnTerminate) {
  create_identity();
  ClientKey key = ClientKey::generate();
  // Outlive the three blocks below, each of which is one life of the node on the same folder: the
  // first ends with SIGTERM, the second with SIGKILL, and the third looks at what is left.
  std::string claim_id, reply_id, first_cookie;
  {
    auto node = start_node();
    ASSERT_TRUE(node->ready());
    first_cookie = node->cookie();
    sponsor(*node, key);
    claim_id = node->result(
        "submit_post",
        post_params(key, kSpace, "Kelp Shelf", claim_body("Kelp Shelf", -4, 2)))["content_id"];
    reply_id =
        node->result("submit_reply", reply_params(key, claim_id, move("heartbeat")))["content_id"];
    // An ordered stop exits with 0 and takes the cookie and address files away, so that clients do
    // not find the address of a node that is gone.
    EXPECT_EQ(node->terminate(SIGTERM), 0);
    EXPECT_FALSE(fs::exists(node->data_dir() / ".cookie"));
    EXPECT_FALSE(fs::exists(node->data_dir() / ".rpc_addr"));
  }
  std::string killed_reply;
  {
    auto node = start_node();
    ASSERT_TRUE(node->ready());
    // The cookie is made anew at each start, so one from an earlier run is worthless.
    EXPECT_NE(node->cookie(), first_cookie);
    // The claim and its reply are one block each. The sponsorship has to survive as well, although
    // it adds no block.
    EXPECT_EQ(node->result("get_info")["height"], 2);
    EXPECT_TRUE(sponsored(*node, key));
    EXPECT_EQ(node->result("get_content", {{"content_id", claim_id}})["body"],
              claim_body("Kelp Shelf", -4, 2));
    killed_reply =
        node->result("submit_reply", reply_params(key, claim_id, move("harvest")))["content_id"];
    // SIGKILL cannot be caught, so the node has no chance to write anything more. The reply can be
    // there in the next block only if it was stored before it was answered.
    node->terminate(SIGKILL);  // answered as accepted, then killed at once
  }
  {
    auto node = start_node();
    ASSERT_TRUE(node->ready());
    Json replies = node->result("get_replies", {{"content_id", claim_id}, {"limit", 1000}});
    ASSERT_EQ(replies["replies"].size(), 2u);
    // The order is kept too: the reply from the first life comes before the one that was answered
    // just before the kill.
    EXPECT_EQ(replies["replies"][0]["content_id"], reply_id);
    EXPECT_EQ(replies["replies"][1]["content_id"], killed_reply);
    EXPECT_EQ(node->result("get_info")["height"], 3);
  }
}

// A chain file spoilt as a disk, a copy or a crash of another program could spoil it.
std::string spoilt(const std::string& chain, const std::string& how) {
  // SQLite's default page size, in which the damage to the middle of the file is measured.
  constexpr std::size_t kPage = 4096;
  // A fixed seed gives the same garbage in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto noise = [&](std::size_t size) {
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  // SQLite's file header is 100 bytes long. The length of the file stays the same and just the
  // header is lost.
  if (how == "a garbage header") return noise(100) + chain.substr(100);
  if (how == "a file of garbage") return noise(chain.size());
  if (how == "truncated to half") return chain.substr(0, chain.size() / 2);
  std::string out = chain;  // garbage pages between the schema and the last page
  // Keeps the first two pages and the last: of a 10-page file, the 28,672 bytes from 8,192 to
  // 36,864 are replaced. The file must have more than three pages for this, or the length would
  // wrap round.
  out.replace(2 * kPage, out.size() - 3 * kPage, noise(out.size() - 3 * kPage));
  return out;
}

// The first three names have to match the strings compared in spoilt(); "garbage pages" matches
// none of them and takes the path at its end.
const char* const kSpoilings[] = {"a garbage header", "a file of garbage", "truncated to half",
                                  "garbage pages"};

TEST_F(NodeTest, AnUnreadableSoloChainIsRefusedAndLeftAsItIs) {
  create_identity();
  ClientKey key = ClientKey::generate();
  std::string claim_id;
  {
    auto node = start_node();
    ASSERT_TRUE(node->ready());
    sponsor(*node, key);
    claim_id = node->result(
        "submit_post",
        post_params(key, kSpace, "Kelp Shelf", claim_body("Kelp Shelf", -4, 2)))["content_id"];
    // Stopped in order before the file is read, so that the copy taken below is a finished chain.
    ASSERT_EQ(node->terminate(SIGTERM), 0);
  }
  const fs::path file = root_ / "node-regtest" / "chain.sqlite";
  const std::string chain = slurp(file);
  for (const char* how : kSpoilings) {
    SCOPED_TRACE(how);
    const std::string bytes = spoilt(chain, how);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
    // Taken from the file on disk just before the start, so that the comparison after the refusal
    // shows any change the node made.
    const std::string hash_before = hex(sha256(slurp(file)));
    // Built directly, because start_node() would count a node that is not ready as a failure.
    NodeProcess node(base_, password_, true, kFastApproval);
    EXPECT_FALSE(node.ready()) << "a node started on an unreadable chain";
    // A code of its own, 6, sets a damaged chain apart from the failures of identity and password.
    EXPECT_EQ(node.early_exit(), 6) << node.stderr_text();
    EXPECT_NE(
        node.stderr_text().find("the chain file " + file.string() + " cannot be read as a chain"),
        std::string::npos)
        << node.stderr_text();
    EXPECT_EQ(hex(sha256(slurp(file))), hash_before) << "the refused file was changed";
    // A solo chain has no other copy to be fetched from, so the node must neither replace it nor
    // move it away: no file with such a name may appear beside it.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      EXPECT_EQ(entry.path().string().find("set-aside"), std::string::npos) << entry.path();
    }
  }
  // Put back, the chain is whole again: the refusals wrote nothing of their own.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << chain; }
  // The original bytes are back, and the claim is read again to show that nothing left beside the
  // chain by the four refused starts gets in its way.
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  EXPECT_EQ(node->result("get_content", {{"content_id", claim_id}})["body"],
            claim_body("Kelp Shelf", -4, 2));
}

TEST_F(NodeTest, AnUnreadableCopyOfASharedWorldIsSetAsideAndSyncedAfresh) {
  create_identity();
  const fs::path keepers = root_ / "keepers.json";
  { std::ofstream(keepers) << R"({"keepers": [")" << std::string(64, 'a') << R"("]})"; }
  // Giving a keepers file makes the chain a shared world instead of a solo one, and that changes
  // how an unreadable file is treated.
  const std::vector<std::string> networked = {"--keepers", keepers.string()};
  {
    // The first start has no other purpose than to create the chain file that is then spoilt.
    auto node = start_node(networked);
    ASSERT_TRUE(node->ready());
    ASSERT_EQ(node->terminate(SIGTERM), 0);
  }
  const fs::path file = root_ / "node-regtest" / "chain.sqlite";
  const std::string bytes = spoilt(slurp(file), "a file of garbage");
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

  auto node = start_node(networked);
  ASSERT_TRUE(node->ready()) << node->stderr_text();
  // The node starts in spite of the damage, with a new and empty chain.
  EXPECT_EQ(node->result("get_info")["height"], 0);
  // Looks for the old file under its new name. Exactly one is expected, with the same garbage
  // bytes, and the error output has to tell the user where it is.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with("chain-unreadable-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), bytes) << "the unreadable copy is kept whole";
  EXPECT_NE(node->stderr_text().find("kept as " + aside[0].string()), std::string::npos)
      << node->stderr_text();
}

TEST_F(NodeTest, TerminateFinishesTheRequestInFlight) {
  create_identity();
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  const std::string body = R"({"jsonrpc":"2.0","method":"get_info","params":{},"id":7})";
  std::string auth = "__cookie__:" + node->cookie();
  // The buffer has room for the closing zero byte that sodium writes; the resize below removes it,
  // so that it does not end up in the header.
  std::string b64(sodium_base64_ENCODED_LEN(auth.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(auth.data()),
                    auth.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  // Announces the length of the whole body, so after the first part the node knows that more is to
  // come. The request to close the connection lets the reading loop below end.
  const std::string head =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + b64 +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";

  // A plain socket, since the test has to stop in the middle of the body and an HTTP client would
  // send it in one go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(node->rpc_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string first = head + body.substr(0, 10);
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  // Gives the node time to take the connection up and begin reading, so that the signal meets a
  // request in progress. The pause after the signal lets the shutdown begin before the rest is
  // sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  node->send_signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string rest = body.substr(10);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  // Reads until the node closes the connection, as the answer may come in several pieces.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  // The id sent was 7, so this is the answer to the interrupted call. Only after it may the node
  // exit, with 0 and its two files removed.
  EXPECT_NE(answer.find("\"id\":7"), std::string::npos) << answer;
  EXPECT_EQ(node->wait_for_exit(), 0);
  EXPECT_FALSE(fs::exists(node->data_dir() / ".cookie"));
  EXPECT_FALSE(fs::exists(node->data_dir() / ".rpc_addr"));
}

TEST_F(NodeTest, MainnetNodeUsesItsOwnFolderAndDifficulties) {
  create_identity(false);
  // Without --regtest the files lie in the given folder itself, not in a sibling.
  EXPECT_TRUE(fs::exists(base_ / "identity.enc"));
  NodeProcess node(base_, password_, false);
  ASSERT_TRUE(node.ready()) << node.stderr_text();
  EXPECT_EQ(node.data_dir(), base_);
  EXPECT_EQ(node.result("get_info")["network"], "mainnet");
  // A bech32m address is a prefix, the separator 1 and the data, so mainnet's prefix is "nl".
  EXPECT_EQ(node.result("get_identity_info")["address"].get<std::string>().rfind("nl1", 0), 0u);
  ClientKey key = ClientKey::generate();
  // Mined at 4, the regtest minimum for a reply, where mainnet wants 10 for a post. The key is not
  // sponsored either, yet the message names the difficulty, so that is checked first.
  Json reply = node.call("submit_post", post_params(key, kSpace, "T", "B", 4));
  EXPECT_NE(reply["error"]["message"].get<std::string>().find("below the minimum 10"),
            std::string::npos)
      << reply.dump();
}

// --- a local world ---

TEST_F(NodeTest, PopulateAddsSpacedSponsoredHomesteadersWithMoves) {
  create_identity();
  // Runs before the node starts, because both need the lock of the same folder. With a delay of 0
  // the homesteaders are approved without waiting.
  RunResult r = run_nl({"--regtest", "dev", "populate", "--data-dir", base_.string(), "--claims",
                        "4", "--moves", "2", "--sponsor-approve-delay-ms", "0"},
                       {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  Json posts = node->result("list_space_posts", {{"space_id", kSpace}, {"limit", 500}});
  ASSERT_EQ(posts["items"].size(), 4u);
  std::vector<std::pair<int, int>> spots;
  for (const Json& item : posts["items"]) {
    const std::string title = item["title"];
    const std::string stored = item["body"];
    // The stored text is the title, a blank line and the body, so the title's length plus 2 is
    // where the body starts.
    ASSERT_EQ(stored.rfind(title + "\n\n", 0), 0u);
    const std::string body = stored.substr(title.size() + 2);
    // Within the body the header follows the first blank line; what stands before it is not JSON
    // and is cut off.
    Json header = Json::parse(body.substr(body.find("\n\n") + 2));
    EXPECT_EQ(header["kind"], "skarrow-claim");
    EXPECT_EQ(header["name"], title);
    spots.emplace_back(header["x"].get<int>(), header["y"].get<int>());
    auto payload = nl::bech32m::decode_payload(item["author_id"].get<std::string>());
    ASSERT_TRUE(payload.has_value());
    // Just the public half is filled in, from the 32 bytes after the first one of the address.
    // That is enough to ask for the sponsorship and to compare authors.
    ClientKey probe;
    std::copy(payload->begin() + 1, payload->end(), probe.pk.begin());
    EXPECT_TRUE(sponsored(*node, probe));
    Json replies =
        node->result("get_replies", {{"content_id", item["content_id"]}, {"limit", 100}});
    ASSERT_EQ(replies["replies"].size(), 2u);
    for (const Json& rep : replies["replies"]) {
      EXPECT_EQ(rep["author_id"], probe.pk_hex());
      std::smatch m;
      const std::string text = rep["body"];
      // The move has to end in the authoring time, in the form that move() writes; group 1 is the
      // milliseconds.
      ASSERT_TRUE(std::regex_search(text, m, std::regex(" #([0-9]+)~$"))) << text;
      // The authoring time lies within the 48 hours in which the fold trusts it.
      const std::int64_t authored = std::stoll(m[1].str());
      EXPECT_LE(std::llabs(authored - rep["created_at"].get<std::int64_t>()), 172'800'000LL);
    }
  }
  for (std::size_t i = 0; i < spots.size(); ++i) {
    for (std::size_t j = i + 1; j < spots.size(); ++j) {
      // The larger of the two axis distances, so diagonal neighbours count as 1 apart: (0,0) and
      // (1,1) would fail, (0,0) and (2,1) pass.
      int d = std::max(std::abs(spots[i].first - spots[j].first),
                       std::abs(spots[i].second - spots[j].second));
      EXPECT_GE(d, 2);
    }
  }
}

TEST_F(NodeTest, PopulateMakesALongHistoryAndAFloodOfPostsThatAreNoClaims) {
  create_identity();
  RunResult r = run_nl({"--regtest", "dev", "populate", "--data-dir", base_.string(), "--claims",
                        "1", "--history", "1001", "--junk", "3", "--sponsor-approve-delay-ms", "0"},
                       {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto node = start_node();
  ASSERT_TRUE(node->ready());
  Json posts = node->result("list_space_posts", {{"space_id", kSpace}, {"after", ""}});
  // One claim and three junk posts. Reading with "after" set uses cursors, and "more" is false
  // because everything fits into this page.
  ASSERT_EQ(posts["items"].size(), 4u);
  EXPECT_EQ(posts["more"], false);
  const Json claim = posts["items"][0];
  const std::string claim_body =
      claim["body"].get<std::string>().substr(claim["title"].get<std::string>().size() + 2);
  const Json spot = Json::parse(claim_body.substr(claim_body.find("\n\n") + 2));
  // Plain words, the marker without a place, and a whole header on the claim's own spot.
  const std::string marker = "\"kind\":\"skarrow-claim\"";
  EXPECT_EQ(posts["items"][1]["body"].get<std::string>().find(marker), std::string::npos);
  EXPECT_NE(posts["items"][2]["body"].get<std::string>().find(marker), std::string::npos);
  const std::string taken = posts["items"][3]["body"];
  // The header is taken from after the last blank line of this post. Its place has to be the same
  // as the claim's, so that a reader of the space must decide which of the two counts.
  const Json fake = Json::parse(taken.substr(taken.rfind("\n\n") + 2));
  EXPECT_EQ(fake["x"], spot["x"]);
  EXPECT_EQ(fake["y"], spot["y"]);

  // The history reads on from cursors, page after page, to every reply: the farm first.
  std::vector<std::string> bodies;
  std::string cursor;
  // 1001 replies in pages of 400 take three rounds, of 400, 400 and 201. The bound of 10 ends the
  // loop should "more" stay true.
  for (int page = 0; page < 10; ++page) {
    Json replies = node->result(
        "get_replies", {{"content_id", claim["content_id"]}, {"limit", 400}, {"after", cursor}});
    for (const Json& reply : replies["replies"]) bodies.push_back(reply["body"]);
    cursor = replies["cursor"];
    if (!replies["more"].get<bool>()) break;
  }
  // The exact number shows that no page dropped a reply or repeated one at its border.
  ASSERT_EQ(bodies.size(), 1001u);
  EXPECT_EQ(bodies.front().rfind("build farm #", 0), 0u);
  EXPECT_EQ(bodies.back().rfind("harvest #", 0), 0u);
}

TEST_F(NodeTest, PopulateWritesAYearOfHistoryOnASimulatedClockOnlyOnAFreshChain) {
  create_identity();
  // Kept in a variable because the same command runs twice: first on an empty chain, then on the
  // one it has made.
  const std::vector<std::string> args = {"--regtest",
                                         "dev",
                                         "populate",
                                         "--data-dir",
                                         base_.string(),
                                         "--claims",
                                         "2",
                                         "--moves",
                                         "1",
                                         "--history",
                                         "400",
                                         "--history-days",
                                         "365",
                                         "--sponsor-approve-delay-ms",
                                         "0"};
  RunResult r = run_nl(args, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Back-dated blocks cannot follow the ones already there.
  RunResult again = run_nl(args, {});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("--history-days needs a fresh chain"), std::string::npos) << again.err;

  auto node = start_node();
  ASSERT_TRUE(node->ready());
  Json posts = node->result("list_space_posts", {{"space_id", kSpace}, {"after", ""}});
  ASSERT_EQ(posts["items"].size(), 2u);
  std::vector<Json> replies;
  std::string cursor;
  // With a limit of 1000 the 400 replies fit into one page; the loop follows the cursor if the
  // node should hand out less.
  for (int page = 0; page < 10; ++page) {
    Json got = node->result(
        "get_replies",
        {{"content_id", posts["items"][0]["content_id"]}, {"limit", 1000}, {"after", cursor}});
    for (const Json& reply : got["replies"]) replies.push_back(reply);
    cursor = got["cursor"];
    if (!got["more"].get<bool>()) break;
  }
  ASSERT_EQ(replies.size(), 400u);
  constexpr std::int64_t kDay = 86'400'000;
  // The node's own clock is the reference, since the ages below are measured against times that
  // the chain gave out.
  const std::int64_t now = node->result("get_info")["time_ms"];
  // The history has to fill the year: its first reply is at least 365 days old and its last at
  // most one.
  EXPECT_GE(now - replies.front()["created_at"].get<std::int64_t>(), 365 * kDay);
  EXPECT_LE(now - replies.back()["created_at"].get<std::int64_t>(), kDay);
  std::int64_t previous = 0;
  for (const Json& reply : replies) {
    const std::string text = reply["body"];
    const std::int64_t created = reply["created_at"];
    // The number starts after the '#', and stoll stops at the closing '~'.
    const std::int64_t authored = std::stoll(text.substr(text.find('#') + 1));
    // Each move reached the chain within the hours in which the game trusts its authoring time.
    EXPECT_LE(std::llabs(created - authored), 2 * 3'600'000LL) << text;
    // Strictly later than the one before, so no two moves of the history share a time and reading
    // order is time order.
    EXPECT_GT(created, previous);
    previous = created;
  }
  // The other homesteader lives on the system clock, after the history.
  Json other = node->result("get_replies", {{"content_id", posts["items"][1]["content_id"]}});
  ASSERT_EQ(other["replies"].size(), 1u);
  // previous now holds the time of the last reply in the history, so this one must have been
  // written after all of it.
  EXPECT_GT(other["replies"][0]["created_at"].get<std::int64_t>(), previous);
}

}  // namespace
