// The tool's own pavix:// scheme, answered from the content folder.
//
// A request is taken on the main thread, its file is read on a GIO worker
// thread, and the answer goes back to WebKit on the main thread again: a
// large file then holds up neither the window nor the other requests while it
// is read. Only the main thread touches the WebKit request object.
#include <memory>
#include <string>

#include "base/local_origin.hpp"
#include "platform/gtk_internal.hpp"

namespace pavix::gtk_backend {

namespace {

// One request in flight, owned by its GTask.
struct SchemeJob {
  GObjectPtr<WebKitURISchemeRequest> request;  // main thread only
  SchemeReader read;                           // worker thread only
  SchemeResponse answer;                       // written by the worker, then read on the main thread
};

void finish_request(WebKitURISchemeRequest* request, SchemeResponse answer) {
  GBytesPtr bytes = bytes_taking(std::move(answer.body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void read_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<SchemeJob*>(data);
  try {
    job->answer = job->read();
  } catch (...) {
    // The reader answers its own failures; this only keeps a stray exception
    // from ending the process on a pool thread, and the request answered.
    job->answer = SchemeResponse{404, "application/octet-stream", "404 Not Found", {}};
  }
  g_task_return_boolean(task, TRUE);
}

// Runs on the main thread exactly once per task, whatever became of the web
// view meanwhile: WebKit drops the answer of a request it has stopped.
void on_read(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<SchemeJob*>(g_task_get_task_data(G_TASK(result)));
  // Taken out here so the request's last reference is dropped on this thread,
  // even when the worker holds the task's last reference.
  GObjectPtr<WebKitURISchemeRequest> request = std::move(job->request);
  finish_request(request.get(), std::move(job->answer));
}

}  // namespace

void GtkWebViewImpl::register_scheme(WebKitWebContext* context) {
  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkWebViewImpl::on_scheme_request, this,
                                         nullptr);
  // A secure, CORS-enabled origin "pavix://localhost": local storage, fetch
  // and module scripts work as on an https site, without file-URL access.
  // Each answer names that origin alone as the one allowed to read it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkWebViewImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebViewImpl*>(data);
  auto job = std::make_unique<SchemeJob>();
  job->request.reset(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  const char* range = nullptr;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    range = soup_message_headers_get_one(headers, "Range");
  }
  job->read = self->config_.scheme_handler(webkit_uri_scheme_request_get_uri(request),
                                           range ? range : "");

  GObjectPtr<GTask> task(g_task_new(nullptr, nullptr, &on_read, nullptr));
  g_task_set_task_data(task.get(), job.release(),
                       [](gpointer p) { std::unique_ptr<SchemeJob>(static_cast<SchemeJob*>(p)); });
  g_task_run_in_thread(task.get(), &read_on_worker);
}

}  // namespace pavix::gtk_backend
