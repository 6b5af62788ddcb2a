#include "tests/support/dictation/FakeSpeechServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace Kovra {

// Port 0 lets the system choose; the port actually bound is read back from the server's first URI.
FakeSpeechServer::FakeSpeechServer(std::string path, int port)
    : path_(std::move(path)), server_(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(server_, path_.c_str(), handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
        std::string message = error->message;
        g_error_free(error);
        // The destructor does not run when a constructor throws, so the server is released here.
        g_object_unref(server_);
        throw std::runtime_error("listen: " + message);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

FakeSpeechServer::~FakeSpeechServer() {
    // Drops the references held for paused messages before the server is disconnected.
    for (SoupServerMessage* message : stalled_) g_object_unref(message);
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::string FakeSpeechServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_;
}

void FakeSpeechServer::handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
    auto* self = static_cast<FakeSpeechServer*>(data);
    Request request;
    request.method = soup_server_message_get_method(message);
    if (const char* type =
            soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Content-Type")) {
        request.contentType = type;
    }
    // An empty body leaves request.body empty instead of assigning from the data pointer.
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
    if (size > 0) request.body.assign(bytes, size);
    g_bytes_unref(body);
    // The request is recorded before the stall check, so stalled requests appear in requests too.
    self->requests.push_back(std::move(request));

    if (self->stall) {
        // The extra reference keeps the message alive while it is paused; the client waits for an
        // answer that never comes.
        self->stalled_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
        soup_server_message_pause(message);
        return;
    }
    soup_server_message_set_status(message, static_cast<guint>(self->status), nullptr);
    // SOUP_MEMORY_COPY lets reply be changed or freed right after this returns.
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, self->reply.data(),
                                     self->reply.size());
}

// Binds to port 0 on loopback so the kernel assigns a free port, reads that port back, then closes
// the socket.
int closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    close(fd);  // bound but never listening, and now released: connections are refused
    return ntohs(address.sin_port);
}

}  // namespace Kovra
