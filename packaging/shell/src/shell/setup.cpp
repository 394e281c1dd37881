#include "shell/setup.hpp"

#include "shell/app_cells.hpp"
#include "shell/threads.hpp"
#include "shell/watchdog.hpp"

namespace tw::shell {

// isOutsideLink holds the whole decision. An "@" in the authority means
// userinfo, and the host is whatever follows it: such a link is never local.
const std::string_view LINK_CLICK_SCRIPT = R"JS((function () {
  'use strict';
  function isOutsideLink(href) {
    var scheme = /^https?:[/][/]/i;
    if (!scheme.test(href)) return false;
    var authority = href.replace(scheme, '').split(/[/?#\\]/)[0];
    if (authority.indexOf('@') !== -1) return true;
    return !/^https?:[/][/](127[.]0[.]0[.]1|localhost)([:/]|$)/i.test(href);
  }
  function viaServer(url) {
    try {
      fetch('/api/system/open-url', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ url: url }),
        credentials: 'same-origin'
      }).catch(function () {});
    } catch (e) {}
  }
  function openExternal(url) {
    try {
      var bridge = window.__BRIDGE__;
      if (bridge && bridge.opener && typeof bridge.opener.openUrl === 'function') {
        bridge.opener.openUrl(url).then(null, function () { viaServer(url); });
        return;
      }
    } catch (e) {}
    viaServer(url);
  }
  document.addEventListener('click', function (event) {
    var link = event.target;
    while (link && link.tagName !== 'A') link = link.parentElement;
    if (!link) return;
    var href = link.getAttribute('href') || '';
    if (!isOutsideLink(href)) return;
    event.preventDefault();
    event.stopPropagation();
    openExternal(href);
  }, true);
})();
)JS";

const SetupSeams& real_setup_seams() {
    // A function-local static is built once, on the first call, and the returned reference stays
    // valid for the program's life.
    static const SetupSeams seams{
        &APP_HANDLE,
        &START_URL,
        [](SharedRef for_startup, SharedRef for_watch, std::uint16_t port) {
            // The lambda is mutable so the captured references can be moved on into run_watchdog
            // instead of copied.
            spawn_detached([for_startup = std::move(for_startup),
                            for_watch = std::move(for_watch), port]() mutable {
                run_watchdog(std::move(for_startup), std::move(for_watch), port);
            });
        },
    };
    return seams;
}

fw::WindowConfig main_window_config(SharedRef for_page_load, std::uint16_t port) {
    fw::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.title = "Tarnwick Studio";
    config.width = 1320;
    config.height = 860;
    config.min_width = 920;
    config.min_height = 620;
    config.center = true;
    config.maximized = true;
    config.background = fw::Rgba{6, 17, 14, 255};
    // The script is given to the main frame only.
    config.main_frame_init_scripts = {std::string(LINK_CLICK_SCRIPT)};
    // The page-load and page-failure hooks share the one reference given for them.
    struct PageHooks {
        SharedRef shared;
        std::uint16_t port;
    };
    // Both hooks need the one reference, and it cannot be moved into two lambdas. A shared const
    // holder keeps the reference and the port alive while either hook exists.
    auto hooks = std::make_shared<const PageHooks>(PageHooks{std::move(for_page_load), port});
    config.on_page_load = [hooks](const fw::AppHandle&, const std::string&, const std::string& url,
                                  fw::PageLoadEvent event) {
        on_local_page_load(hooks->shared, hooks->port, url, event);
    };
    config.on_page_failure = [hooks](const fw::AppHandle&, const std::string&,
                                     const std::string& url, const std::string& reason) {
        on_local_page_failure(hooks->shared, hooks->port, url, reason);
    };
    return config;
}

std::optional<std::string> setup_app(fw::SetupContext& app, SharedRef for_startup,
                                     SharedRef for_watch, SharedRef for_page_load,
                                     std::uint16_t port) {
    return setup_app(app, std::move(for_startup), std::move(for_watch), std::move(for_page_load),
                     port, real_setup_seams());
}

std::optional<std::string> setup_app(fw::SetupContext& app, SharedRef for_startup,
                                     SharedRef for_watch, SharedRef for_page_load,
                                     std::uint16_t port, const SetupSeams& seams) {
    // The handle is stored before the watchdog is started.
    seams.app_handle->set(app.handle());
    seams.start_watchdog(std::move(for_startup), std::move(for_watch), port);
    fw::WindowConfig config = main_window_config(std::move(for_page_load), port);
    // This replaces the window's hand-over limit with the seams' value, which defaults to
    // fw::DEPARTURE_LIMIT.
    config.departure_limit = seams.hand_over_limit;
    auto built = app.build_window(config);
    // A failed build returns its text, but the watchdog started above keeps running.
    if (auto* error = std::get_if<std::string>(&built)) return *error;
    // The start URL is recorded only when the build reports one.
    if (const auto& url = std::get<fw::WindowBuilt>(built).url) seams.start_url->set(*url);
    return std::nullopt;
}

}  // namespace tw::shell
