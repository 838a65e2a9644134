// A stand-in of the account and secure-token services for the authentication suites: an RPC issuer
// behind the real request pipeline (encoding, decoding and the error map are the client's own) that
// keeps a few accounts in memory and answers on the authentication work queue, as the real issuer
// does.
//
// Accounts: sign-up (with or without e-mail), password sign-in, account info, account changes
// (e-mail, password, profile, deleting the password or a provider), the token exchange, deletion,
// password-reset codes. ID tokens are "id.<uid>.<n>", refresh tokens "rt.<uid>.<n>"; every token
// ever issued stays valid. Tests change what happens through a hook consulted before the simulation,
// count calls per endpoint and can hold the replies of one endpoint until they release them.
#pragma once

#include "auth/rpc/VODAuthBackend.h"
#include "auth/rpc/VODAuthGlobalWorkQueue.h"
#include "platform/network/FetcherService.h"
#include "platform/text/Json.h"
#include "platform/threads/DispatchQueue.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vod::testing {

// Turns a posted request into a reply: the endpoint is cut out of the URL, the body parsed, the
// call counted, and the reply taken from the hook or else from simulate, which reads and changes
// the account and token maps. That all happens under one mutex, while answer runs after it is
// released and queues the completion. FakeReply is what passes between these steps, with status 0
// standing for no HTTP reply. A held reply is one already computed and waiting in a queue, so its
// effect on the accounts is visible before the client hears of it.
struct FakeReply {
  int status = 200;
  Dictionary body;
  static FakeReply ok(Dictionary body) { return FakeReply{200, std::move(body)}; }
  // A failure reply carrying `message` ("CODE" or "CODE : detail").
  static FakeReply failure(const std::string& message) {
    // The body carries the message and the status makes answer add an error, so the client gets
    // both, as for an HTTP 400 with a JSON body.
    return FakeReply{
        400,
        Dictionary{{"error", Value(Dictionary{{"code", Value(int64_t{400})}, {"message", Value(message)}})}}};
  }
  // No reply at all: the request failed in the network with `code` (a URL error, e.g. -1009).
  static FakeReply networkFailure(int64_t code) {
    // Status 0 makes answer read "urlError" and send no data; a hook that builds such a reply by
    // hand must set that key too.
    return FakeReply{0, Dictionary{{"urlError", Value(code)}}};
  }
};

class FakeAccountService : public VODAuthBackendRPCIssuer,
                           public std::enable_shared_from_this<FakeAccountService> {
 public:
  // An unset optional means the account has no such field, and record then leaves it out of the
  // account info. The password provider is not kept in providers: record derives it.
  struct Account {
    std::string uid;
    std::optional<std::string> email, password, displayName, photoUrl, phoneNumber;
    bool emailVerified = false;
    std::vector<Dictionary> providers; // providerUserInfo entries
  };
  // Returns a reply to send instead of the simulation's, or nullopt to let the simulation answer.
  // It runs under the fake's lock: it must not call the fake.
  using Hook = std::function<std::optional<FakeReply>(const std::string& endpoint, const Dictionary& body)>;

  // Installs a fake in the backend slot (the real pipeline over it) and returns it.
  static std::shared_ptr<FakeAccountService> install() {
    auto fake = std::make_shared<FakeAccountService>();
    VODAuthBackend::setDefaultBackendImplementationWithRPCIssuer(fake);
    return fake;
  }

  void asyncPostToURLWithRequestConfiguration(const std::shared_ptr<VODAuthRequestConfiguration>&,
                                              const std::string& URL, std::optional<Bytes> body,
                                              const std::string&, Completion completion) override {
    // The query goes first, so a slash in it cannot be taken for the path's last one:
    // ".../verifyPassword?key=a/b" gives "verifyPassword". Without a '?' the whole URL is kept.
    std::string endpoint = URL.substr(0, URL.find('?'));
    endpoint = endpoint.substr(endpoint.rfind('/') + 1);
    Dictionary request;
    // A missing body, or one that is not a JSON object, leaves the request empty; it is still
    // counted and recorded.
    if (body) {
      auto parsed = parseJson(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      if (parsed.ok() && parsed.value().isDictionary()) request = parsed.value().asDictionary();
    }
    FakeReply reply;
    bool held = false;
    {
      // One lock covers the count, the reply and the decision to hold, so a concurrent stopHolding
      // either sees this reply in the queue or has already cleared the endpoint.
      std::lock_guard lock(mutex_);
      ++calls_[endpoint];
      bodies_[endpoint].push_back(request);
      Hook hook = hook_;
      // A hook's reply replaces the simulation altogether: no account is changed and no token
      // issued for that call.
      std::optional<FakeReply> hooked = hook ? hook(endpoint, request) : std::nullopt;
      reply = hooked ? *hooked : simulate(endpoint, request);
      held = heldEndpoints_.count(endpoint) > 0;
      // The closure keeps its own copies of the reply and the completion, because it runs long
      // after this call has returned.
      if (held) held_.push_back([reply, completion] { answer(reply, completion); });
    }
    if (!held) answer(reply, completion);
  }

  // An empty hook gives the answers back to the simulation.
  void setHook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Counts a call when it arrives, so those the hook answered and those still held are included;
  // an endpoint never called gives 0.
  int calls(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    return calls_[endpoint];
  }
  int totalCalls() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [endpoint, count] : calls_) total += count;
    return total;
  }
  // Copies, in order of arrival.
  std::vector<Dictionary> bodies(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    return bodies_[endpoint];
  }
  // Replies of `endpoint` wait until released.
  void hold(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    heldEndpoints_.insert(endpoint);
  }
  // Counts the held replies of all endpoints together.
  size_t heldCount() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Sends the oldest held reply (and stops holding when `stop`).
  void releaseOne() {
    // Takes the oldest reply whichever endpoint it belongs to, and does nothing when none waits.
    // The endpoint stays on hold, so its later calls wait as well.
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (held_.empty()) return;
      next = std::move(held_.front());
      held_.pop_front();
    }
    next();
  }
  void stopHolding() {
    // Sends what waits, oldest first, after the lock is released. A call that arrives meanwhile is
    // answered directly and may overtake the replies still in this list.
    std::deque<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex_);
      heldEndpoints_.clear();
      pending.swap(held_);
    }
    for (auto& reply : pending) reply();
  }

  // Adds an account directly; returns its uid.
  std::string addAccount(std::optional<std::string> email, std::optional<std::string> password) {
    // Makes no check for an e-mail already in use, unlike signupNewUser, and does not show in the
    // call counts.
    std::lock_guard lock(mutex_);
    return create(std::move(email), std::move(password)).uid;
  }
  // Tokens for an account, as a sign-in would issue them.
  Dictionary issueFor(const std::string& uid) {
    // The uid is not checked: tokens for an unknown one are issued, but byToken finds no account
    // for them.
    std::lock_guard lock(mutex_);
    return tokens(uid);
  }
  // Gives a copy, so changing it leaves the fake as it was; use update for that.
  std::optional<Account> account(const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(uid);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
  }
  // The change runs under the lock, so it must not call the fake. An unknown uid throws
  // std::out_of_range.
  void update(const std::string& uid, const std::function<void(Account&)>& change) {
    std::lock_guard lock(mutex_);
    change(accounts_.at(uid));
  }
  // Seconds of life of the ID tokens issued from now on.
  void setTokenLifetime(int seconds) {
    // Only the "expiresIn" that is reported changes; the fake itself never expires a token.
    std::lock_guard lock(mutex_);
    lifetime_ = seconds;
  }

 private:
  // Uses no member, so it needs no lock. The completion is queued and not called here, even for a
  // reply that was ready at once.
  static void answer(const FakeReply& reply, const Completion& completion) {
    if (reply.status == 0) {
      Error error(kURLErrorDomain, reply.body.find("urlError")->asInt64());
      VODAuthGlobalWorkQueue()->async([completion, error] { completion(std::nullopt, error); });
      return;
    }
    std::string text = writeJson(Value(reply.body)).value();
    Bytes data(text.begin(), text.end());
    // A status other than 200 sends the error together with the data, so the message in the body
    // still reaches the pipeline: EMAIL_EXISTS arrives as status error 400 plus its JSON.
    OptionalError error;
    if (reply.status != 200) error = Error(kFetcherStatusDomain, reply.status);
    VODAuthGlobalWorkQueue()->async([completion, data, error] { completion(data, error); });
  }

  // A missing key and a value that is not a string both give nullopt; an empty string counts as
  // present.
  static std::optional<std::string> text(const Dictionary& body, const char* key) {
    const Value* value = body.find(key);
    return value && value->isString() ? std::optional<std::string>(value->asString()) : std::nullopt;
  }

  // The caller holds the lock. Uids run "uid1", "uid2" and are not reused after a deletion, so an
  // old token cannot reach a newer account. The reference stays valid as others are added, since a
  // std::map does not move its elements.
  Account& create(std::optional<std::string> email, std::optional<std::string> password) {
    Account account;
    account.uid = "uid" + std::to_string(++lastUid_);
    account.email = std::move(email);
    account.password = std::move(password);
    return accounts_[account.uid] = account;
  }

  // The caller holds the lock. Both tokens share one number, counted over all accounts:
  // "id.uid1.1" with "rt.uid1.1", then "id.uid2.2" with "rt.uid2.2". Recording them here is what
  // makes later requests accept them.
  Dictionary tokens(const std::string& uid) {
    int n = ++lastToken_;
    std::string idToken = "id." + uid + "." + std::to_string(n);
    std::string refreshToken = "rt." + uid + "." + std::to_string(n);
    idTokens_[idToken] = uid;
    refreshTokens_[refreshToken] = uid;
    return Dictionary{{"localId", Value(uid)},
                      {"idToken", Value(idToken)},
                      {"refreshToken", Value(refreshToken)},
                      {"expiresIn", Value(std::to_string(lifetime_))}};
  }

  // Null for an unknown token and also for a known one whose account was deleted, since deletion
  // leaves the token maps alone.
  Account* byToken(const Dictionary& body) {
    std::optional<std::string> token = text(body, "idToken");
    if (!token || !idTokens_.count(*token)) return nullptr;
    auto it = accounts_.find(idTokens_[*token]);
    return it == accounts_.end() ? nullptr : &it->second;
  }

  Account* byEmail(const std::optional<std::string>& email) {
    // Without the test of email, an absent one would equal the absent e-mail of an anonymous
    // account and match it. The comparison is exact, case included.
    for (auto& [uid, account] : accounts_)
      if (email && account.email == email) return &account;
    return nullptr;
  }

  Dictionary record(const Account& account) {
    Dictionary user{{"localId", Value(account.uid)}, {"emailVerified", Value(account.emailVerified)}};
    if (account.email) user.set("email", Value(*account.email));
    if (account.displayName) user.set("displayName", Value(*account.displayName));
    if (account.photoUrl) user.set("photoUrl", Value(*account.photoUrl));
    if (account.phoneNumber) user.set("phoneNumber", Value(*account.phoneNumber));
    // A fixed text: only its presence tells that the account has a password.
    if (account.password) user.set("passwordHash", Value("UkVEQUNURUQ="));
    Array providers;
    // Derived on each call, so this entry disappears as soon as the password is deleted.
    if (account.password && account.email) {
      providers.push_back(Value(Dictionary{{"providerId", Value("password")},
                                           {"federatedId", Value(*account.email)},
                                           {"email", Value(*account.email)}}));
    }
    for (const Dictionary& provider : account.providers) providers.push_back(Value(provider));
    user.set("providerUserInfo", Value(std::move(providers)));
    return user;
  }

  // Runs with the lock held, so it and its helpers must not call the public methods, which would
  // lock the same mutex again.
  FakeReply simulate(const std::string& endpoint, const Dictionary& body) {
    if (endpoint == "signupNewUser") {
      std::optional<std::string> email = text(body, "email");
      // A sign-up without an e-mail skips this test, so there can be many anonymous accounts.
      if (email && byEmail(email)) return FakeReply::failure("EMAIL_EXISTS");
      Account& account = create(email, text(body, "password"));
      return FakeReply::ok(tokens(account.uid));
    }
    if (endpoint == "verifyPassword") {
      Account* account = byEmail(text(body, "email"));
      if (!account) return FakeReply::failure("EMAIL_NOT_FOUND");
      // An account whose password was deleted refuses whatever password is given, as an unset
      // optional equals no set one.
      if (account->password != text(body, "password")) return FakeReply::failure("INVALID_PASSWORD");
      return FakeReply::ok(tokens(account->uid));
    }
    if (endpoint == "getAccountInfo") {
      Account* account = byToken(body);
      if (!account) return FakeReply::failure("INVALID_ID_TOKEN");
      return FakeReply::ok(Dictionary{{"users", Value(Array{Value(record(*account))})}});
    }
    if (endpoint == "setAccountInfo") {
      // A request with a code is answered before the token is looked at, and changes no account.
      if (std::optional<std::string> code = text(body, "oobCode")) {
        return FakeReply::ok(Dictionary{});
      }
      Account* account = byToken(body);
      if (!account) return FakeReply::failure("INVALID_ID_TOKEN");
      // Only a new e-mail or password brings new tokens in the reply; a profile change or a
      // deletion alone returns just the uid.
      bool credentialsChanged = false;
      if (auto email = text(body, "email")) {
        account->email = email;
        credentialsChanged = true;
      }
      if (auto password = text(body, "password")) {
        account->password = password;
        credentialsChanged = true;
      }
      if (auto name = text(body, "displayName")) account->displayName = name;
      if (auto photo = text(body, "photoUrl")) account->photoUrl = photo;
      // Deletions come after the new values, so a request that both sets and deletes the password
      // leaves the account without one.
      if (const Value* deleted = body.find("deleteAttribute"); deleted && deleted->isArray()) {
        for (const Value& attribute : deleted->asArray())
          if (attribute == Value("PASSWORD")) account->password.reset();
      }
      if (const Value* deleted = body.find("deleteProvider"); deleted && deleted->isArray()) {
        for (const Value& provider : deleted->asArray()) {
          auto& list = account->providers;
          // Entries without a providerId stay.
          list.erase(std::remove_if(list.begin(), list.end(),
                                    [&](const Dictionary& entry) {
                                      const Value* id = entry.find("providerId");
                                      return id && *id == provider;
                                    }),
                     list.end());
          if (provider == Value("phone")) account->phoneNumber.reset();
        }
      }
      Dictionary reply{{"localId", Value(account->uid)}};
      if (credentialsChanged) reply = tokens(account->uid);
      return FakeReply::ok(reply);
    }
    if (endpoint == "token") {
      std::optional<std::string> refreshToken = text(body, "refreshToken");
      if (!refreshToken || !refreshTokens_.count(*refreshToken))
        return FakeReply::failure("INVALID_REFRESH_TOKEN");
      // The exchange issues a new ID token but hands back the refresh token it was given:
      // "rt.uid1.1" may yield "id.uid1.2" and "rt.uid1.1" again.
      Dictionary issued = tokens(refreshTokens_[*refreshToken]);
      return FakeReply::ok(Dictionary{{"access_token", *issued.find("idToken")},
                                      {"id_token", *issued.find("idToken")},
                                      {"refresh_token", Value(*refreshToken)},
                                      {"expires_in", *issued.find("expiresIn")}});
    }
    if (endpoint == "deleteAccount") {
      Account* account = byToken(body);
      if (!account) return FakeReply::failure("INVALID_ID_TOKEN");
      // The account's tokens stay in their maps; with the account gone, a later request with its
      // ID token gets INVALID_ID_TOKEN.
      accounts_.erase(account->uid);
      return FakeReply::ok(Dictionary{});
    }
    // This reply and the next are constant, whatever the request holds, and touch no account.
    if (endpoint == "getOobConfirmationCode") return FakeReply::ok(Dictionary{{"oobCode", Value("code1")}});
    if (endpoint == "resetPassword") {
      return FakeReply::ok(
          Dictionary{{"email", Value("reset@example.com")}, {"requestType", Value("PASSWORD_RESET")}});
    }
    // An endpoint not simulated above fails visibly; a test that needs one answers it from the
    // hook.
    return FakeReply::failure("OPERATION_NOT_ALLOWED");
  }

  // Guards the fields below. It is not recursive, hence the private helpers expect it locked and
  // do not lock it.
  std::mutex mutex_;
  Hook hook_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::vector<Dictionary>> bodies_;
  std::set<std::string> heldEndpoints_;
  std::deque<std::function<void()>> held_;
  std::map<std::string, Account> accounts_;
  // From token to uid; entries are added and never removed.
  std::map<std::string, std::string> idTokens_, refreshTokens_;
  int lastUid_ = 0;
  int lastToken_ = 0;
  int lifetime_ = 3600;
};

} // namespace vod::testing
