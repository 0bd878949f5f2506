// Receipts signed like the local store signs them, sent to the sandbox over
// TLS: what a verified purchase unlocks, what GetSubscriber answers later,
// and that a receipt that does not check out leaves nothing behind.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "SandboxServer.h"
#include "StoreReceipts.h"
#include "SubscriberRoot.grpc.pb.h"
#include "support/TempEnvironment.h"

namespace velquin::sandbox {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using State = iap::SubscriptionState;
using testing::kDayMs;
using testing::nowMs;
using testing::oneTimeTxn;
using testing::payload;
using testing::StoreKey;
using testing::subscriptionTxn;
using testing::Txn;

constexpr const char* kMonthly = "com.velquin.demo.monthly";
constexpr const char* kYearly = "com.velquin.demo.yearly";
constexpr const char* kLifetime = "com.velquin.demo.lifetime";

class ReceiptTest : public ::testing::Test {
 protected:
  // Serves with `extraConfig` merged over a configuration trusting `key`.
  void serve(nlohmann::json extraConfig = nlohmann::json::object(), SandboxOptions options = {}) {
    nlohmann::json config = {{"receipt_public_keys", {key.publicKeyPem()}}};
    config.merge_patch(extraConfig);
    fs::path file = env.root() / "config.json";
    std::ofstream(file) << config.dump();
    options.dataDir = env.root() / "data";
    options.configFile = file;
    server = std::make_unique<SandboxServer>(std::move(options));
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = server->caCertificatePem();
    stub = iap::IAPService::NewStub(
        grpc::CreateChannel(server->address(), grpc::SslCredentials(ssl)));
  }

  static std::unique_ptr<grpc::ClientContext> context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    context->AddMetadata("authorization", "Bearer sandbox-access-token");
    return context;
  }

  grpc::Status verify(const std::string& receipt, iap::Subscriber* reply,
                      const std::string& user = "user-1") {
    iap::ReceiptRequest request;
    request.set_app_user_id(user);
    request.set_receipt(receipt);
    auto* info = request.add_product_info();
    info->set_product_id(kMonthly);
    info->set_currency("EUR");
    info->set_regular_price(4.99f);
    info->set_introductory_price(0.99f);
    auto* discount = info->add_discounts();
    discount->set_discount_id("winback-1");
    discount->set_discount_price(2.49f);
    return stub->VerifyReceipt(context().get(), request, reply);
  }

  iap::Subscriber verified(const std::vector<Txn>& transactions, const std::string& user = "user-1") {
    iap::Subscriber reply;
    auto status = verify(key.receipt(payload(transactions)), &reply, user);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  iap::Subscriber subscriberOf(const std::string& user) {
    iap::SubscriberRequest request;
    request.set_app_user_id(user);
    iap::Subscriber reply;
    auto status = stub->GetSubscriber(context().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  velquin::testing::TempEnvironment env;
  StoreKey key;
  std::unique_ptr<SandboxServer> server;
  std::unique_ptr<iap::IAPService::Stub> stub;
};

TEST_F(ReceiptTest, VerifiedPurchaseUnlocksItsEntitlementAndIsRememberedForTheUser) {
  serve();
  const std::int64_t bought = nowMs() - kDayMs;
  const std::int64_t expires = bought + 30 * kDayMs;
  auto reply = verified({subscriptionTxn("t-1", kMonthly, bought, expires).withOffer("intro-week")});

  ASSERT_EQ(reply.entitlements_size(), 1) << reply.DebugString();
  const auto& pro = reply.entitlements(0);
  EXPECT_EQ(pro.id(), "pro");
  EXPECT_TRUE(pro.is_active());
  EXPECT_EQ(pro.expire_at(), expires);
  EXPECT_EQ(pro.product_id(), kMonthly);

  ASSERT_EQ(reply.subscriptions_size(), 1);
  const auto& subscription = reply.subscriptions(0);
  EXPECT_EQ(subscription.product_id(), kMonthly);
  EXPECT_EQ(subscription.state().state(), State::ActiveAutoRenOn);
  EXPECT_EQ(subscription.state().sub_state(), State::Introductory);
  EXPECT_EQ(subscription.expire_at(), expires);
  ASSERT_EQ(subscription.original_transactions_size(), 1);
  const auto& original = subscription.original_transactions(0);
  EXPECT_EQ(original.original_txid(), "t-1");
  EXPECT_EQ(original.start_at(), bought);
  EXPECT_EQ(original.expire_at(), expires);
  EXPECT_EQ(original.renewals(), 0);

  // Later, GetSubscriber answers the same; other users have nothing.
  EXPECT_TRUE(MessageDifferencer::Equals(subscriberOf("user-1"), reply));
  EXPECT_EQ(subscriberOf("user-2").ByteSizeLong(), 0u);
  EXPECT_EQ(subscriberOf("").ByteSizeLong(), 0u);

  auto purchases = server->purchases();
  ASSERT_EQ(purchases.size(), 1u);
  EXPECT_EQ(purchases[0].appUserId, "user-1");
  EXPECT_EQ(purchases[0].purchase.offerId, "intro-week");

  auto prices = server->productInfos();
  ASSERT_EQ(prices.size(), 1u);
  EXPECT_EQ(prices[0]["product_id"], kMonthly);
  EXPECT_EQ(prices[0]["currency"], "EUR");
  EXPECT_FLOAT_EQ(prices[0]["regular_price"].get<float>(), 4.99f);
  EXPECT_EQ(prices[0]["discounts"][0]["discount_id"], "winback-1");
}

TEST_F(ReceiptTest, RenewalsShareTheirOriginalAndExpiryEndsTheEntitlement) {
  serve();
  const std::int64_t start = nowMs() - 800 * kDayMs;
  std::vector<Txn> chain = {
      subscriptionTxn("y-1", kYearly, start, start + 365 * kDayMs),
      subscriptionTxn("y-2", kYearly, start + 365 * kDayMs, start + 730 * kDayMs)
          .renewalOf("y-1")
          .withOffer("loyal-20")};
  auto expired = verified(chain);
  ASSERT_EQ(expired.subscriptions_size(), 1);
  EXPECT_EQ(expired.subscriptions(0).state().state(), State::ExpVoluntarily);
  EXPECT_EQ(expired.subscriptions(0).state().sub_state(), State::SubOffer);
  EXPECT_EQ(expired.subscriptions(0).original_transactions(0).renewals(), 1);
  EXPECT_EQ(expired.subscriptions(0).original_transactions(0).start_at(), start);
  ASSERT_EQ(expired.entitlements_size(), 1);
  EXPECT_FALSE(expired.entitlements(0).is_active());
  EXPECT_EQ(expired.entitlements(0).expire_at(), start + 730 * kDayMs);

  // The same receipt again changes nothing.
  EXPECT_TRUE(MessageDifferencer::Equals(verified(chain), expired));
  EXPECT_EQ(server->purchases().size(), 2u);

  // The store's next receipt lists the whole history plus a renewal.
  chain.push_back(
      subscriptionTxn("y-3", kYearly, start + 730 * kDayMs, start + 1095 * kDayMs).renewalOf("y-1"));
  auto renewed = verified(chain);
  ASSERT_EQ(renewed.subscriptions_size(), 1);
  EXPECT_EQ(renewed.subscriptions(0).state().state(), State::ActiveAutoRenOn);
  EXPECT_EQ(renewed.subscriptions(0).state().sub_state(), State::StandardSub);
  EXPECT_EQ(renewed.subscriptions(0).original_transactions(0).renewals(), 2);
  EXPECT_TRUE(renewed.entitlements(0).is_active());
  EXPECT_EQ(renewed.entitlements(0).expire_at(), start + 1095 * kDayMs);
  EXPECT_EQ(server->purchases().size(), 3u);
}

TEST_F(ReceiptTest, LifetimePurchaseAndRefundsOrderActiveEntitlementsFirst) {
  serve({{"refunded_transactions", {"life-1", "m-refunded"}}});
  const std::int64_t now = nowMs();

  auto lifetime = verified({oneTimeTxn("life-1", kLifetime, "non-consumable", now - kDayMs),
                            oneTimeTxn("life-2", kLifetime, "non-consumable", now - 2 * kDayMs),
                            oneTimeTxn("coins", "com.velquin.demo.coins", "consumable", now)},
                           "buyer");
  ASSERT_EQ(lifetime.entitlements_size(), 1) << lifetime.DebugString();
  EXPECT_EQ(lifetime.entitlements(0).id(), "lifetime");
  EXPECT_TRUE(lifetime.entitlements(0).is_active());  // life-2 was not refunded
  EXPECT_EQ(lifetime.entitlements(0).expire_at(), 0);
  EXPECT_EQ(lifetime.entitlements(0).product_id(), kLifetime);
  EXPECT_EQ(lifetime.subscriptions_size(), 0);

  // A refunded lifetime purchase alone grants nothing; the refunded
  // subscription shows as such, and the live one comes first.
  auto mixed = verified(
      {oneTimeTxn("life-1", kLifetime, "non-consumable", now - kDayMs),
       subscriptionTxn("m-refunded", kMonthly, now - kDayMs, now + 29 * kDayMs),
       subscriptionTxn("n-1", kYearly, now - kDayMs, now + 364 * kDayMs, "non-renewing")},
      "refunded-buyer");
  ASSERT_EQ(mixed.entitlements_size(), 2) << mixed.DebugString();
  EXPECT_EQ(mixed.entitlements(0).id(), "pro");
  EXPECT_TRUE(mixed.entitlements(0).is_active());
  EXPECT_EQ(mixed.entitlements(0).product_id(), kYearly);
  EXPECT_EQ(mixed.entitlements(1).id(), "lifetime");
  EXPECT_FALSE(mixed.entitlements(1).is_active());
  ASSERT_EQ(mixed.subscriptions_size(), 2);
  std::map<std::string, State::State> states;
  for (const auto& s : mixed.subscriptions()) states[s.product_id()] = s.state().state();
  EXPECT_EQ(states[kMonthly], State::IssueRefund);
  EXPECT_EQ(states[kYearly], State::NonRenSub);
}

TEST_F(ReceiptTest, RefusedReceiptsAnswerInvalidArgumentAndStoreNothing) {
  serve();
  const std::int64_t now = nowMs();
  const std::vector<Txn> purchase = {subscriptionTxn("t-1", kMonthly, now, now + 30 * kDayMs)};
  const std::string bytes = payload(purchase).dump();
  const std::string signature = key.sign(bytes);

  std::string tampered = bytes;
  tampered.replace(tampered.find(kMonthly), std::string(kMonthly).size(), kYearly);
  std::string otherApp = payload(purchase, "com.other.app").dump();
  std::string noType = payload(purchase).dump();
  noType.replace(noType.find("\"product_type\""), 14, "\"product_kind\"");
  StoreKey stranger;

  struct Case {
    std::string name;
    std::string receipt;
    std::string message;  // part of the status message
  };
  const std::vector<Case> cases = {
      {"tampered payload", StoreKey::fileBase64(tampered, signature), "does not verify"},
      {"other key", stranger.receipt(payload(purchase)), "does not verify"},
      {"other app", StoreKey::fileBase64(otherApp, key.sign(otherApp)), "for another app"},
      {"empty", "", "empty"},
      {"not base64", "%%% not base64 %%%", "not base64"},
      {"not json", testing::toBase64("hello"), "not a JSON object"},
      {"no signature", testing::toBase64(R"({"payload":"e30="})"), "\"signature\""},
      {"signed garbage", StoreKey::fileBase64("[1,2", key.sign("[1,2")), "payload"},
      {"no product type", StoreKey::fileBase64(noType, key.sign(noType)), "product_type"},
  };
  for (const auto& c : cases) {
    iap::Subscriber reply;
    auto status = verify(c.receipt, &reply);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT) << c.name;
    EXPECT_NE(status.error_message().find(c.message), std::string::npos)
        << c.name << ": " << status.error_message();
  }
  EXPECT_TRUE(server->purchases().empty());
  EXPECT_TRUE(server->productInfos().empty());
  EXPECT_EQ(subscriberOf("user-1").ByteSizeLong(), 0u);
  auto calls = server->calls("VerifyReceipt");
  ASSERT_EQ(calls.size(), cases.size());
  for (const auto& call : calls) EXPECT_EQ(call.status, int(StatusCode::INVALID_ARGUMENT));

  // The good receipt still goes through afterwards.
  iap::Subscriber reply;
  EXPECT_TRUE(verify(StoreKey::fileBase64(bytes, signature), &reply).ok());
  EXPECT_EQ(server->purchases().size(), 1u);
}

TEST_F(ReceiptTest, TrustsKeysFromFilesAndNoReceiptWithoutAnyKey) {
  // No key configured: every receipt is refused.
  serve({{"receipt_public_keys", nullptr}});
  iap::Subscriber reply;
  auto status = verify(key.receipt(payload({})), &reply);
  EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(status.error_message().find("receipt signature does not verify"), std::string::npos);
  server->stop();

  fs::path keyFile = env.root() / "receipt-public-key.pem";
  std::ofstream(keyFile) << key.publicKeyPem();
  SandboxOptions options;
  options.receiptPublicKeyFiles = {keyFile};
  serve({{"receipt_public_keys", nullptr}}, options);
  EXPECT_TRUE(verify(key.receipt(payload({})), &reply).ok());
  server->stop();

  // A key that is not an Ed25519 public key stops the start with a reason:
  // text, a cut PEM, the sandbox's own ECDSA offer key.
  std::ostringstream offerKey;
  offerKey << std::ifstream(env.root() / "data" / "offer-public-key.pem").rdbuf();
  const std::string ecdsaPem = offerKey.str();
  ASSERT_NE(ecdsaPem.find("PUBLIC KEY"), std::string::npos);
  for (const std::string& bad :
       {std::string("not a key"), std::string("-----BEGIN PUBLIC KEY-----\n"), ecdsaPem}) {
    std::ofstream(keyFile) << bad;
    SandboxOptions refusedOptions;
    refusedOptions.dataDir = env.root() / "data";
    refusedOptions.receiptPublicKeyFiles = {keyFile};
    SandboxServer refused(refusedOptions);
    std::string error;
    EXPECT_FALSE(refused.start(&error));
    EXPECT_NE(error.find("Ed25519"), std::string::npos) << error;
  }
}

TEST_F(ReceiptTest, AnotherUserShowingTheSameReceiptTakesThePurchasesOver) {
  serve();
  const std::int64_t now = nowMs();
  std::vector<Txn> purchase = {subscriptionTxn("t-1", kYearly, now, now + 365 * kDayMs)};
  verified(purchase, "old-install");
  auto restored = verified(purchase, "new-install");
  ASSERT_EQ(restored.entitlements_size(), 1);
  EXPECT_TRUE(restored.entitlements(0).is_active());
  EXPECT_EQ(subscriberOf("old-install").entitlements_size(), 0);
  ASSERT_EQ(server->purchases().size(), 1u);
  EXPECT_EQ(server->purchases()[0].appUserId, "new-install");
}

}  // namespace
}  // namespace velquin::sandbox
