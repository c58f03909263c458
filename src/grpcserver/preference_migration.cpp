// GetToken and DeleteOldPrefs, the service's methods for the old
// application's preferences.
#include "preferences/old_app.h"

#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "grpcserver/call_status.h"
#include "grpcserver/server.h"
#include "platform/files.h"
#include "platform/service_files.h"
#include "preferences/preference_store.h"

namespace velmora::grpcserver {

namespace vs = velmoraserver;
namespace fs = std::filesystem;

std::string server::oldPrefsFolder() const {
  return preferences::preferencesFolder(opts_.serviceConfigDir, preferences::kOldAppId);
}

grpc::ServerUnaryReactor* server::GetToken(grpc::CallbackServerContext* ctx, const vs::GetTokenRequest* req,
                                           vs::TokenResponse* resp) {
  auto* r = ctx->DefaultReactor();
  if (!admission_.admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  // File work on a path a caller names may be slow or refused; it runs off
  // gRPC's threads.
  tasks_.go([this, r, resp, caller = admission_.caller(ctx), given = req->preferencespath()] {
    const std::string own = oldPrefsFolder();
    if (own != given) {
      const fs::path dst = pathFromUTF8(own) / preferences::kPreferencesFileName;
      const fs::path src = pathFromUTF8(given) / preferences::kPreferencesFileName;
      // Whatever the client names is read with its caller's rights and bounds;
      // the copy into the service's own folder is the service's.
      std::string content;
      auto read = platform::asCaller(caller, given, [&]() -> Result<void> {
        auto data = platform::readRegularFile(pathToUTF8(src), preferences::kMaxPreferencesFile);
        if (!data) return fail(data.error());
        content = std::move(*data);
        return {};
      });
      Result<void> copied = read;
      if (copied) copied = platform::makePrivateDirs(own);
      if (copied) copied = platform::writeFileAtomic(pathToUTF8(dst), content, 0600);
      if (!copied) {
        logging::errorf("Could not copy file: %v", copied.error());
        r->Finish(statusOf(copied.error()));
        return;
      }
      logging::infof("File %s has bin copied to %s", pathToUTF8(src), pathToUTF8(dst));
    }
    auto store = preferences::PreferenceStore::open(own);
    if (!store) {
      r->Finish(statusOf(store.error()));
      return;
    }
    resp->set_token((*store)->getString("Token"));
    r->Finish(grpc::Status::OK);
  });
  return r;
}

grpc::ServerUnaryReactor* server::DeleteOldPrefs(grpc::CallbackServerContext* ctx,
                                                 const vs::GetTokenRequest* req, vs::Empty*) {
  auto* r = ctx->DefaultReactor();
  if (!admission_.admit(ctx)) {
    r->Finish(unauthenticated());
    return r;
  }
  tasks_.go([this, r, caller = admission_.caller(ctx), given = req->preferencespath()] {
    auto removeTree = [](const std::string& path) -> Result<void> {
      std::error_code ec;
      fs::remove_all(pathFromUTF8(path), ec);
      if (ec) return fail(errorf("remove %s: %s", path, ec.message()));
      return {};
    };
    auto removed = removeTree(oldPrefsFolder());
    // Only a folder that is the old application's by its whole name, deleted
    // with the rights of the caller whose folder it is.
    fs::path named = pathFromUTF8(given).lexically_normal();
    if (!named.has_filename()) named = named.parent_path();
    if (removed && named.filename() == preferences::kOldAppId) {
      removed = platform::asCaller(caller, given, [&] { return removeTree(given); });
    }
    if (!removed) {
      logging::errorf("Failed to delete old preferences: %v", removed.error());
      r->Finish(statusOf(removed.error()));
      return;
    }
    r->Finish(grpc::Status::OK);
  });
  return r;
}

}  // namespace velmora::grpcserver
