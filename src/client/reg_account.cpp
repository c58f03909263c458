/*
 * Runs the account's dealings with the backend: the PIN sign-in state machine, the server-list and
 * address-range download, and the update check. Every method makes a fresh backend client through
 * newAPI and reads the token from the settings under Mu, so nothing from one call is kept for the
 * next. Results go back by writing the settings, and through the status channel that connectToAPI
 * and reloadServers share with the controller reading it.
 */
#include "client/reg_account.h"

#include "base/log.h"
#include "base/sync.h"
#include "client/reg_device.h"
#include "i18nutil/i18n.h"

namespace velmora::client {

using i18nutil::T;

Account::Account(Deps d, const Context& life) : d_(std::move(d)), life_(life) {}

// Waits for the forceLogout task, which uses this object's dependencies.
Account::~Account() {
  tasks_.wait();
}

// Callers get a copy, so no lock is held during backend calls.
std::string Account::token() const {
  std::lock_guard lk(d_.settings.Mu);
  return d_.settings.Token;
}

void Account::connectToAPI(Chan<std::string>& status) {
  auto& s = d_.settings;
  if (!status.send("init", life_)) return;
  auto api = d_.newAPI();
  auto dev = getRegDev(*d_.system, d_.registrationHashKey);
  if (dev.err) logging::errorf("device description: %v", *dev.err);
  {
    std::lock_guard lk(s.Mu);
    s.DeviceName = dev.hostName;
  }
  s.SavePreferences();

  enum class Step { init, noreg, loadingServers } stateSelector = Step::init;
  int failClounter = 0;
  // A failed step waits before the next one; false when the client quits meanwhile.
  auto retryLater = [&] { return !life_.waitFor(d_.timings.signInRetry); };
  Ticker ticker(d_.timings.signInTick);
  while (ticker.wait(life_)) {
    // Tested before each tick's work, so the fifth counted failure yields "stop" one tick later.
    if (failClounter >= 5) {
      status.send("stop", life_);
      return;
    }
    switch (stateSelector) {
      case Step::init: {
        std::string pin;
        float customer = 0;
        if (std::string tok = token(); !tok.empty()) {
          auto info = api->GetDeviceInfo(tok, mesh());
          if (info.err) {
            logging::debugf("sign-in: device query failed: %v", *info.err);
            // The wait comes before the token is dropped; quitting meanwhile keeps it.
            if (!retryLater()) return;
            std::lock_guard lk(s.Mu);
            s.Token.clear();  // the next step registers anew; saved with it
            ++failClounter;
            break;
          }
          pin = info.value.pin;
          // customer is set only here, so the registration path never reaches loadingServers
          // directly.
          customer = info.value.customer.id;
        } else {
          auto reg = api->RegTrhoghAPI(dev.regDev, dev.hashCheck, mesh());
          {
            std::lock_guard lk(s.Mu);
            s.Token = reg.value.token;
          }
          if (reg.err) {
            logging::debugf("sign-in: registration failed: %v", *reg.err);
            if (!retryLater()) return;
            ++failClounter;
            break;
          }
          pin = reg.value.pin;
        }
        // Trace: a registration returning PIN "1234" goes to noreg, and a device query returning
        // customer 7 goes to loadingServers. An empty PIN with customer 0 registers again on the
        // next tick.
        if (pin.empty() && customer == 0) {
          // A token without a PIN cannot be linked: register again, uncounted.
          {
            std::lock_guard lk(s.Mu);
            s.Token.clear();
          }
          s.SavePreferences();
        } else if (!pin.empty() && customer == 0) {
          // The PIN is in place before the window can ask for it.
          {
            std::lock_guard lk(s.Mu);
            s.PinCode = pin;
          }
          if (!status.send("noreg", life_)) return;
          s.SavePreferences();
          stateSelector = Step::noreg;
        } else if (customer > 0) {
          if (!status.send("loadingServers", life_)) return;
          s.SavePreferences();
          stateSelector = Step::loadingServers;
        }
        break;
      }
      case Step::noreg: {
        // The token read here is the one init kept; a failed query leaves it in place and only
        // counts.
        auto info = api->GetDeviceInfo(token(), mesh());
        if (!info.err && info.value.customer.id > 0) {
          {
            std::lock_guard lk(s.Mu);
            s.FirstName = info.value.customer.first_name;
          }
          s.SavePreferences();
          {
            std::lock_guard lk(s.Mu);
            s.PinCode.clear();  // saved with the next save
          }
          if (!status.send("loadingServers", life_)) return;
          stateSelector = Step::loadingServers;
          break;
        }
        // Not linked yet (polled uncounted) or the query failed (counted).
        if (info.err) logging::debugf("sign-in: device query failed: %v", *info.err);
        if (!retryLater()) return;
        if (info.err) ++failClounter;
        break;
      }
      case Step::loadingServers:
        // Sent on the tick after the move, and the sequence ends whatever the send returns.
        status.send("online", life_);
        return;
    }
  }
}

Result<void> Account::reloadServers(Chan<std::string>& status) {
  auto& s = d_.settings;
  auto api = d_.newAPI();
  const std::string tok = token();
  auto doc = api->GetAWGTunnels(tok, mesh());
  // An invalid token returns at once without touching ServersJson or the ranges.
  if (doc.err && doc.err->is(api::ErrInvalidDeviceToken())) {
    logging::error("Invalid device token, forcing logout from reloadServers");
    // From a task of its own: the controller loop that called us is the reader.
    tasks_.go([this, &status] {
      if (d_.showInfo) d_.showInfo(T("sessionExpiredTitle"), T("sessionExpiredMsg"));
      status.send("forceLogout", life_);
    });
    return fail(api::ErrInvalidDeviceToken());
  }
  if (doc.err) {
    logging::error("Could not get servers:", *doc.err);
    std::lock_guard lk(s.Mu);
    // A failure with a stored list keeps the old list and still refreshes the ranges.
    if (s.ServersJson.empty()) return fail(*doc.err);
  } else {
    {
      std::lock_guard lk(s.Mu);
      s.ServersJson = doc.value;
    }
    s.SavePreferences();
  }
  // Each range is fetched on its own; a failure stores an empty map.
  auto v4 = api->GetRuCidrIPv4(tok, mesh());
  if (!v4) logging::errorf("Could not get RuCidrIPv4, details: %v", v4.error());
  auto v6 = api->GetRuCidrIPv6(tok, mesh());
  if (!v6) logging::errorf("Could not get RuCidrIPv6, details: %v", v6.error());
  std::lock_guard lk(s.Mu);
  s.RuCidrIPv4 = v4 ? *v4 : api::CidrMap{};
  s.RuCidrIPv6 = v6 ? *v6 : api::CidrMap{};
  return {};
}

void Account::checkUpdates(gui::MainView& view, const gui::PostFn& post) {
  auto api = d_.newAPI();
  auto u = api->GetUpdates(token(), mesh());
  if (u.err) {
    logging::error("Error checking for updates:", *u.err);
    return;
  }
  // Both as 32-bit numbers: 2.802 must not count as newer than itself.
  if (u.value.version > static_cast<float>(kVersionNumber)) {
    gui::MainView* v = &view;
    post([v, url = u.value.url] { v->ShowUpdate(url); });
  }
}

}  // namespace velmora::client
