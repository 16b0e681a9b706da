// Brings a probe's program to the offline recorder (signed out: the same recorder panel and device
// picker as home) with the test services' microphone and speakers chosen.
#pragma once

#include "support/webdriver.h"

namespace orvel::bench {

inline bool open_offline_recorder(test::WebDriverSession& session) {
  return session.wait_for("document.querySelector('[aria-label=\"Continue without signing in\"]') !== null") &&
         !session.execute("document.querySelector('[aria-label=\"Continue without signing in\"]').click(); return 1;")
              .is_null() &&
         session.wait_for("document.querySelector('#input-device-mic') !== null") &&
         session.execute_async(R"js((async () => {
           await window.__ORVEL__.invoke("set_selected_device", {deviceId: "mic", deviceType: "input"});
           await window.__ORVEL__.invoke("set_selected_device", {deviceId: "speakers", deviceType: "output"});
           return true;
         })())js") == true;
}

}  // namespace orvel::bench
