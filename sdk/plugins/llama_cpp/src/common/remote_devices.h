// Devices of other machines through ggml's RPC back-end (a `ggml-rpc-server` per machine), reached through
// ggml's back-end registry. ggml aborts the whole process when a server refuses, fails its handshake or
// answers wrongly, and waits without limit on one that never answers; every server is therefore probed
// here, with bounded waits, before ggml is given its address.
#pragma once

#include <ggml-backend.h>

#include <string>
#include <vector>

namespace zelko::llama_plugin {

// How long a probe waits for the connection, and then for the handshake's answer.
inline constexpr int kRemoteTimeoutMs = 3000;

// A device name "RPC[host:port]" names the ggml RPC server at host:port; true and the endpoint then.
bool remote_endpoint(const char* device_name, std::string& endpoint);

// Probes the server at `endpoint` (connection and handshake, each within kRemoteTimeoutMs, and its
// protocol version), registers it with ggml once per process, and appends its devices. ZELKO_SUCCESS;
// ZELKO_ERROR_INVALID_INPUT for an endpoint that is not host:port; ZELKO_ERROR_NETWORK (logged, naming the
// endpoint) for a server that cannot be reached or does not answer as a ggml RPC server of this version.
int attach_remote_server(const char* log_prefix, const std::string& endpoint, std::vector<ggml_backend_dev_t>& devices);

// Attaches every server of the list "host:port[,host:port...]" in the environment variable
// ZELKO_RPC_SERVERS, so that the device list shows their devices; one that fails is left out (logged).
void attach_servers_from_environment(const char* log_prefix);

// Whether any remote server was attached in this process (its devices are then in ggml's registry, where
// llama.cpp's default device choice would find them).
bool remote_servers_attached();

// Whether `device` belongs to ggml's RPC back-end.
bool is_remote_device(ggml_backend_dev_t device);

// Before a call on a model that has layers on remote devices: every connection ggml holds to those
// servers is still open (Linux; elsewhere nothing is known and the call goes ahead). ZELKO_SUCCESS, or
// ZELKO_ERROR_NETWORK (logged, naming the server) when a server closed or reset its connection: ggml
// would abort the process on its next message.
int check_remote_devices(const char* log_prefix, const std::vector<ggml_backend_dev_t>& devices);

// True (and a WARN line) when a remote server of `devices` is gone: ggml would abort the process when
// freeing the buffers it held there, so the caller leaks its model and context instead of freeing them.
bool remote_memory_lost(const char* log_prefix, const std::vector<ggml_backend_dev_t>& devices);

}  // namespace zelko::llama_plugin
