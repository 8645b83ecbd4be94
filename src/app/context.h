// The application: everything the handlers share for the life of the
// process. `main` makes one at start and hands it to the routes; tests make
// their own. Nothing else in the program is shared between requests.
#pragma once

#include <chrono>
#include <string>

#include "output/jobs.h"
#include "output/publisher.h"
#include "text/fonts.h"
#include "util/clock.h"

namespace vellora {

// How long an output job stays open, counted from its start.
inline constexpr std::chrono::seconds kJobLifetime{7200};

struct AppContext {
  // `token`: the access token every API call must send. `defaultOut`: the
  // default output folder. Both are fixed for the life of the application.
  AppContext(std::string token, std::string defaultOut, const Clock& clock = steadyClock())
      : token(std::move(token)), defaultOut(std::move(defaultOut)), jobs(kJobLifetime, clock) {}
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const std::string token;
  const std::string defaultOut;
  // The open output jobs; carries its own locks.
  JobTable jobs;
  // What the publishers of every request share; carries its own lock.
  PublishEnv publishing;
  // The fonts Text to PDF has loaded, kept for later requests; carries its
  // own lock.
  FontCache fonts;
};

}  // namespace vellora
