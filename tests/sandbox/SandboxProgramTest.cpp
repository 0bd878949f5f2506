// The velquin-sandbox program: arguments, serving until SIGTERM, the client
// bundle it writes, and reading back what it recorded.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "SandboxServer.h"
#include "StoreReceipts.h"
#include "SubscriberRoot.grpc.pb.h"
#include "platform/PropertyList.h"
#include "support/ChildProcess.h"
#include "support/TempEnvironment.h"

namespace {

namespace fs = std::filesystem;

using velquin::testing::ChildProcess;

std::string sandboxProgram() {
  return (velquin::testing::binDir() / "velquin-sandbox").string();
}

velquin::testing::ChildRun runSandbox(const std::vector<std::string>& arguments) {
  return ChildProcess::run(sandboxProgram(), arguments, std::chrono::seconds(10));
}

TEST(SandboxProgram, RefusesBadArgumentsWithExitCodeTwo) {
  EXPECT_EQ(runSandbox({"--no-such-option"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"serve"}).exitCode, 2);  // no data dir
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "--port", "http"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "--fail-rate", "Init=1.5"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "--fail-rate", "Init"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "events", "extra"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "subscriber"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "subscriber", "--json"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "--user", "u", "events"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "--receipt-public-key"}).exitCode, 2);
  EXPECT_EQ(runSandbox({"--data-dir", "/tmp/x", "push-payload"}).exitCode, 2);
  auto help = runSandbox({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("--data-dir"), std::string::npos);
}

TEST(SandboxProgram, PrintsAPushPayloadForAConfiguredInAppMessage) {
  velquin::testing::TempEnvironment env;
  auto dir = (env.root() / "data").string();
  auto printed = runSandbox({"--data-dir", dir, "push-payload", "welcome-offer"});
  ASSERT_EQ(printed.exitCode, 0);
  auto payload = nlohmann::json::parse(printed.output, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << printed.output;
  EXPECT_EQ(payload.value("velquin_alert_type", ""), "ALERT_TYPE_IN_APP");
  EXPECT_EQ(payload.value("velquin_id", ""), "welcome-offer");
  EXPECT_TRUE(payload["velquin_notification_id"].is_string());
  EXPECT_TRUE(payload["velquin_trigger_type"].is_string());
  EXPECT_TRUE(payload["velquin_trigger_at"].is_string());
  EXPECT_FALSE(payload["aps"]["alert"].value("title", "").empty());
  EXPECT_EQ(runSandbox({"--data-dir", dir, "push-payload", "no-such-message"}).exitCode, 1);
}

TEST(SandboxProgram, ServesUntilTerminatedAndWritesTheBundle) {
  velquin::testing::TempEnvironment env;
  fs::path data = env.root() / "data";
  fs::path bundle = env.root() / "client-bundle";
  ChildProcess child(sandboxProgram(),
                     {"--data-dir", data.string(), "--port", "0", "--write-bundle", bundle.string(),
                      "--bundle-id", "com.example.app", "serve"});
  ASSERT_GT(child.pid(), 0);
  std::string line = child.read(std::chrono::seconds(15), /*firstLineOnly=*/true);
  const std::string prefix = "velquin-sandbox listening on localhost:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  std::string port = line.substr(prefix.size(), line.find('\n') - prefix.size());

  auto token = velquin::platform::PropertyList::load(bundle / "velquin-app-token.plist");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->string("api_address"), "localhost:" + port);
  EXPECT_EQ(token->string("access_token"), "sandbox-access-token");
  EXPECT_EQ(token->string("app_id"), "sandbox-app");
  EXPECT_NE(token->string("api_root_certificates").value_or("").find("BEGIN CERTIFICATE"),
            std::string::npos);
  auto info = velquin::platform::PropertyList::load(bundle / "Info.plist");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->string("CFBundleIdentifier"), "com.example.app");
  EXPECT_EQ(info->string("CFBundleVersion"), "1");

  std::ifstream portFile(data / "port");
  std::string written;
  portFile >> written;
  EXPECT_EQ(written, port);

  kill(child.pid(), SIGTERM);
  auto served = child.wait(std::chrono::seconds(10));
  EXPECT_TRUE(served.finished && served.signal == 0 && served.exitCode == 0);

  auto events = runSandbox({"--data-dir", data.string(), "events", "--json"});
  EXPECT_EQ(events.exitCode, 0);
  auto parsed = nlohmann::json::parse(events.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << events.output;
  EXPECT_EQ(parsed["count"], 0);
  EXPECT_TRUE(parsed["events"].is_array());

  EXPECT_EQ(runSandbox({"--data-dir", (env.root() / "empty").string(), "calls"}).exitCode, 1);
}

// A receipt verified by an in-process sandbox, then read back by the program
// from the same data folder.
TEST(SandboxProgram, PrintsSubscribersTransactionsAndPricesItRecorded) {
  namespace rs = velquin::sandbox::testing;
  velquin::testing::TempEnvironment env;
  fs::path data = env.root() / "data";
  rs::StoreKey key;
  fs::path keyFile = env.root() / "receipt-public-key.pem";
  std::ofstream(keyFile) << key.publicKeyPem();
  const std::int64_t now = rs::nowMs();
  {
    velquin::sandbox::SandboxOptions options;
    options.dataDir = data;
    options.receiptPublicKeyFiles = {keyFile};
    velquin::sandbox::SandboxServer server(options);
    ASSERT_TRUE(server.start());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server.caCertificatePem();
    auto stub = velquin::iap::IAPService::NewStub(
        grpc::CreateChannel(server.address(), grpc::SslCredentials(ssl)));
    velquin::iap::ReceiptRequest request;
    request.set_app_user_id("user-7");
    request.set_receipt(key.receipt(rs::payload(
        {rs::subscriptionTxn("t-1", "com.velquin.demo.monthly", now, now + 30 * rs::kDayMs)})));
    auto* info = request.add_product_info();
    info->set_product_id("com.velquin.demo.monthly");
    info->set_currency("USD");
    info->set_regular_price(4.5f);
    grpc::ClientContext context;
    context.AddMetadata("authorization", "Bearer sandbox-access-token");
    velquin::iap::Subscriber reply;
    auto status = stub->VerifyReceipt(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }

  auto subscriber = runSandbox({"--data-dir", data.string(), "subscriber", "user-7", "--json"});
  EXPECT_EQ(subscriber.exitCode, 0);
  auto parsed = nlohmann::json::parse(subscriber.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << subscriber.output;
  EXPECT_EQ(parsed["entitlements"][0]["id"], "pro");
  EXPECT_EQ(parsed["entitlements"][0]["is_active"], true);
  EXPECT_EQ(parsed["subscriptions"][0]["state"]["state"], "ActiveAutoRenOn");
  EXPECT_EQ(parsed["subscriptions"][0]["state"]["sub_state"], "StandardSub");
  EXPECT_EQ(parsed["subscriptions"][0]["original_transactions"][0]["original_txid"], "t-1");

  // The configuration decides: here the purchase was refunded.
  fs::path config = env.root() / "refunds.json";
  std::ofstream(config) << R"({"refunded_transactions": ["t-1"]})";
  auto refunded = runSandbox(
      {"--data-dir", data.string(), "--config", config.string(), "subscriber", "user-7"});
  EXPECT_EQ(refunded.exitCode, 0);
  parsed = nlohmann::json::parse(refunded.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << refunded.output;
  EXPECT_EQ(parsed["subscriptions"][0]["state"]["state"], "IssueRefund");
  EXPECT_EQ(parsed["entitlements"][0]["is_active"], false);

  auto nobody = runSandbox({"--data-dir", data.string(), "subscriber", "nobody", "--json"});
  EXPECT_EQ(nlohmann::json::parse(nobody.output, nullptr, false),
            (nlohmann::json{{"entitlements", nlohmann::json::array()},
                            {"subscriptions", nlohmann::json::array()}}));

  auto transactions = runSandbox({"--data-dir", data.string(), "transactions", "--json"});
  EXPECT_EQ(transactions.exitCode, 0);
  parsed = nlohmann::json::parse(transactions.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << transactions.output;
  EXPECT_EQ(parsed["count"], 1);
  EXPECT_EQ(parsed["transactions"][0]["app_user_id"], "user-7");
  EXPECT_EQ(parsed["transactions"][0]["product_type"], "auto-renewable");
  EXPECT_EQ(parsed["transactions"][0]["expires_date_ms"], now + 30 * rs::kDayMs);
  auto mine = runSandbox({"--data-dir", data.string(), "transactions", "--user", "other"});
  EXPECT_EQ(mine.output, "0 transactions\n");

  auto products = runSandbox({"--data-dir", data.string(), "products", "--json"});
  parsed = nlohmann::json::parse(products.output, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << products.output;
  EXPECT_EQ(parsed["products"][0]["currency"], "USD");
  EXPECT_EQ(parsed["products"][0]["regular_price"], 4.5);
}

}  // namespace
