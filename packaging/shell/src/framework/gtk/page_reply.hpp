// One pending answer to a page call made through the bridge.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

namespace tw::fw::gtk {

// Answers exactly once, from any thread: the answer itself is always made on
// the main thread. A reply dropped unanswered rejects the page's call, so
// no promise is left hanging.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~PageReply();
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    // json: the reply as JSON text; the page parses it, so key order holds.
    void resolve(std::string json);
    void reject(std::string message);

private:
    void finish(bool ok, std::string text);

    std::atomic<bool> answered_{false};
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace tw::fw::gtk
