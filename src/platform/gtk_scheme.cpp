// The tool's own pavix:// scheme, answered from the content folder.
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

void GtkWebViewImpl::register_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, "pavix", &GtkWebViewImpl::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "pavix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pavix");
}

void GtkWebViewImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  SchemeResponse answer = self->config_.scheme_handler(webkit_uri_scheme_request_get_uri(request));
  GBytesPtr bytes = bytes_taking(std::move(answer.body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace pavix::gtk_backend
