/*
 * Serves the context's asset table to WebKit under the application's own scheme and host, and
 * builds addresses on that origin. register_own_scheme gives WebKit the serve callback together
 * with a heap-held shared pointer to the context, which release_context deletes when WebKit lets
 * go of it. Each request goes through answer, which accepts only GET on the own host and looks the
 * path up in the assets. serve then wraps the result in a response with a content type and an
 * allow-origin header naming the own origin. Every failure, including an exception, becomes a 404.
 */
#include "framework/gtk/own_scheme.hpp"

#include <string_view>

#include "framework/gtk/bridge.hpp"

namespace tw::fw::gtk {

namespace {

struct Reply {
    int status;
    std::string content_type;
    std::string body;
};

std::string own_origin() { return std::string(OWN_SCHEME) + "://" + OWN_HOST; }

// Paths ending in .html are always text/html; anything else is guessed by GIO from the name and
// the bytes, falling back to application/octet-stream when no MIME type comes back.
std::string content_type_of(const std::string& path, const std::string& body) {
    if (std::string_view(path).ends_with(".html")) return "text/html";
    gboolean uncertain = FALSE;
    gchar* guessed = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(body.data()),
                                          body.size(), &uncertain);
    gchar* mime = g_content_type_get_mime_type(guessed);
    std::string type = mime ? mime : "application/octet-stream";
    g_free(mime);
    g_free(guessed);
    return type;
}

Reply not_found() { return {404, "text/plain", "Not Found"}; }

Reply answer(const Context& context, WebKitURISchemeRequest* request) {
    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    // A request whose method is unknown counts as GET; any other method gets a 404.
    if (method && g_ascii_strcasecmp(method, "GET") != 0) return not_found();
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return not_found();
    const gchar* host = g_uri_get_host(uri);
    bool ours = host && std::string_view(host) == OWN_HOST;
    std::string path = g_uri_get_path(uri);
    // The host is compared and the path copied before the URI is released, since both strings
    // belong to it.
    g_uri_unref(uri);
    if (!ours) return not_found();
    auto body = context.assets.get(path);
    if (!body) return not_found();
    return {200, content_type_of(path, *body), std::move(*body)};
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& context = **static_cast<std::shared_ptr<const Context>*>(data);
    // Starting from the 404 reply means an exception in answer still sends a complete response.
    Reply reply = not_found();
    try {
        reply = answer(context, request);
    } catch (...) {
        // Out of memory while decoding: the page gets a 404, the callback never throws.
    }

    // The body is copied into GBytes; after finishing the request, this function drops its own
    // references to the response, stream and bytes.
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
    webkit_uri_scheme_response_set_status(response, reply.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    // The scheme is registered as local, which makes even our own pages' fetches
    // cross-origin; this lets them (and only them) read the answers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_origin().c_str());
    soup_message_headers_append(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void release_context(gpointer data) { delete static_cast<std::shared_ptr<const Context>*>(data); }

}  // namespace

void register_own_scheme(WebKitWebContext* web_context, std::shared_ptr<const Context> context) {
    // The shared pointer is boxed on the heap so WebKit can hold it as user data; release_context
    // frees the box and with it this reference to the context.
    webkit_web_context_register_uri_scheme(web_context, OWN_SCHEME, serve,
                                           new std::shared_ptr<const Context>(std::move(context)),
                                           release_context);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Marking the scheme secure lets its pages use features that require a secure origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, OWN_SCHEME);
    // Remote pages may neither fetch from, embed, nor navigate to our origin.
    webkit_security_manager_register_uri_scheme_as_local(security, OWN_SCHEME);
}

// Leading slashes are stripped, so "/index.html", "//index.html" and "index.html" all give
// own_origin() followed by "/index.html".
std::string own_url(const std::string& path) {
    std::string_view rest = path;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return own_origin() + "/" + std::string(rest);
}

}  // namespace tw::fw::gtk
