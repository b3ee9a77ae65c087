// Models spread over other machines through ggml's RPC back-end, with real hosts: every test runs in a
// network namespace of its own, with two more namespaces each holding a ggml-rpc-server behind a veth
// link of its own. Greedy text against the local run, servers that cannot be used at create time, a
// server killed during a generation and a link that stops carrying packets between calls.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_support.h"

namespace {

using llmtest::CreateOptions;
using llmtest::Llm;
using llmtest::Logs;
using llmtest::output_of;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 50052;

// `ip netns exec` remounts the root, which a chroot refuses: enter only the network namespace.
std::string in_host(const std::string& ns) { return "nsenter --net=/run/netns/" + ns + " "; }

int shell(const std::string& command) {
    const int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when something accepts TCP connections at address:port.
bool accepts(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

// One machine: a namespace, the veth link to it (10.0.N.1 here, 10.0.N.2 there) and its server.
struct Host {
    std::string ns;
    std::string address;
    pid_t server = -1;

    std::string endpoint() const { return address + ":" + std::to_string(kPort); }
    std::string device() const { return "RPC[" + endpoint() + "]"; }

    void start_server() {
        server = fork();
        if (server == 0) {
            // The server dies with the test, and keeps its output from the test runner's pipes.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            const std::string binary = ZELKO_RPC_SERVER;
            const std::string port = std::to_string(kPort);
            const std::string net = "--net=/run/netns/" + ns;
            execlp("nsenter", "nsenter", net.c_str(), binary.c_str(), "-H", address.c_str(), "-p", port.c_str(), "-t",
                   "1", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void kill_server() {
        if (server <= 0) return;
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        server = -1;
    }
    // Drops every packet that reaches this machine (nftables), or lets them through again.
    bool drop_packets(bool drop) {
        if (!drop) return shell(in_host(ns) + "nft delete table inet zelko_test") == 0;
        return shell(in_host(ns) + "nft add table inet zelko_test") == 0 &&
               shell(in_host(ns) +
                     "nft add chain inet zelko_test input '{ type filter hook input priority 0; policy drop; }'") == 0;
    }
};

class RemoteHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root: skipped";
        if (shell("command -v ip && command -v nft && command -v nsenter") != 0) GTEST_SKIP() << "iproute2 or nftables missing: skipped";
        if (access(ZELKO_RPC_SERVER, X_OK) != 0) GTEST_SKIP() << "no " << ZELKO_RPC_SERVER << ": skipped";
        // The client side gets a network of its own too, so that no address here meets the machine's.
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: skipped";
        shell("ip link set lo up");
        for (int n = 1; n <= 2; ++n) {
            Host host;
            host.ns = "zelko-rpc-" + std::to_string(getpid()) + "-" + std::to_string(n);
            host.address = "10.0." + std::to_string(n) + ".2";
            const std::string here = "zr" + std::to_string(n) + "h", there = "zr" + std::to_string(n) + "r";
            if (shell("ip netns add " + host.ns) != 0) GTEST_SKIP() << "cannot make network namespaces: skipped";
            hosts.push_back(host);
            ASSERT_EQ(shell("ip link add " + here + " type veth peer name " + there + " netns " + host.ns), 0);
            ASSERT_EQ(shell("ip addr add 10.0." + std::to_string(n) + ".1/24 dev " + here), 0);
            ASSERT_EQ(shell("ip link set " + here + " up"), 0);
            ASSERT_EQ(shell(in_host(host.ns) + "ip addr add " + host.address + "/24 dev " + there), 0);
            ASSERT_EQ(shell(in_host(host.ns) + "ip link set " + there + " up"), 0);
            ASSERT_EQ(shell(in_host(host.ns) + "ip link set lo up"), 0);
        }
        for (Host& host : hosts) {
            host.start_server();
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            while (!accepts(host.address, kPort) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_TRUE(accepts(host.address, kPort)) << "the server at " << host.endpoint() << " did not start";
        }
    }
    void TearDown() override {
        for (Host& host : hosts) {
            host.kill_server();
            shell("ip netns del " + host.ns);
        }
    }

    std::vector<Host> hosts;
};

std::string device_label_of(zelko_LLM* handle) {
    zelko_LlmRuntimeStats stats{};
    EXPECT_EQ(zelko_llm_get_runtime_stats(handle, &stats), ZELKO_SUCCESS);
    return stats.device_label != nullptr ? stats.device_label : "";
}

// The layers split over both machines and this one, by free memory as llama.cpp splits them: the same
// greedy text as here alone.
TEST_F(RemoteHosts, SplitOverTwoMachinesAndTheCpuGivesTheLocalText) {
    for (const std::string& model : {llmtest::shared_model("stories260K.gguf"), llmtest::fixture("llm-128.gguf")}) {
        ASSERT_FALSE(model.empty());
        SCOPED_TRACE(model);
        Llm local, spread;
        ASSERT_EQ(local.create(model), ZELKO_SUCCESS);
        const std::string devices = hosts[0].device() + "," + hosts[1].device() + ",CPU";
        CreateOptions options;
        options.n_gpu_layers = -1;
        options.device = devices.c_str();
        Logs::clear();
        ASSERT_EQ(spread.create(model, options), ZELKO_SUCCESS) << Logs::dump();
        const std::string label = device_label_of(spread.get());
        EXPECT_NE(label.find(hosts[0].endpoint() + " (RPC)"), std::string::npos) << label;
        EXPECT_NE(label.find(hosts[1].endpoint() + " (RPC)"), std::string::npos) << label;
        for (const char* prompt : {"Once upon a time", "hello world"}) {
            const std::string want = llmtest::greedy(local.get(), prompt, 48);
            EXPECT_EQ(llmtest::hex(llmtest::greedy(spread.get(), prompt, 48)), llmtest::hex(want)) << prompt;
        }
        // Attached servers stay out of llama.cpp's own choice of devices.
        CreateOptions automatic;
        automatic.n_gpu_layers = -1;
        Llm chosen;
        ASSERT_EQ(chosen.create(model, automatic), ZELKO_SUCCESS);
        EXPECT_EQ(device_label_of(chosen.get()).find("(RPC)"), std::string::npos) << device_label_of(chosen.get());
        EXPECT_EQ(Logs::count_prefix("llama.cpp: load_tensors: RPC"), 2) << Logs::dump();
    }
}

// The lines of llama.cpp's load log that give a device's share of the model's weights.
std::vector<std::string> model_buffer_lines() {
    std::vector<std::string> lines;
    for (const auto& line : Logs::with_prefix("llama.cpp: load_tensors: "))
        if (line.message.find(" model buffer size") != std::string::npos) lines.push_back(line.message);
    return lines;
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The caller's weights put the layers where they say, whatever the places of the servers and of the CPU
// in the list: all on a server weighted 1 and none on one weighted 0, or on both for 3,1. The text stays
// the local one.
TEST_F(RemoteHosts, WeightsPutTheLayersWhereTheySay) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    Llm local;
    ASSERT_EQ(local.create(model), ZELKO_SUCCESS);
    const std::string want = llmtest::greedy(local.get(), "Once upon a time", 32);
    const struct {
        std::string device;
        bool on_first, on_second;  // whether hosts[0], hosts[1] hold weights
    } cases[] = {
        {hosts[0].device() + "=1," + hosts[1].device() + "=0", true, false},
        {hosts[0].device() + "=0," + hosts[1].device() + "=1", false, true},
        {"CPU=0," + hosts[1].device() + "=1," + hosts[0].device() + "=0", false, true},
        {hosts[1].device() + "=1,CPU=0," + hosts[0].device() + "=3", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        CreateOptions options;
        options.n_gpu_layers = -1;
        options.device = c.device.c_str();
        Logs::clear();
        Llm spread;
        ASSERT_EQ(spread.create(model, options), ZELKO_SUCCESS) << Logs::dump();
        const std::vector<std::string> lines = model_buffer_lines();
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        EXPECT_EQ(mentions(lines, hosts[0].endpoint()), c.on_first) << all;
        EXPECT_EQ(mentions(lines, hosts[1].endpoint()), c.on_second) << all;
        EXPECT_EQ(llmtest::hex(llmtest::greedy(spread.get(), "Once upon a time", 32)), llmtest::hex(want));
    }
    // A list with bad weights fails before any server is contacted, with an ERROR line naming the entry.
    const struct {
        std::string device, message;
    } refused[] = {
        {hosts[0].device() + "=-1,CPU=1",
         "device '" + hosts[0].device() + "=-1': the weight '-1' is not a non-negative finite number"},
        {hosts[0].device() + "=1," + hosts[1].device(),
         "device '" + hosts[1].device() + "' has no weight; give every listed device a weight or none"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.device);
        CreateOptions options;
        options.n_gpu_layers = -1;
        options.device = r.device.c_str();
        Logs::clear();
        Llm llm;
        EXPECT_EQ(llm.create(model, options), ZELKO_ERROR_INVALID_INPUT);
        EXPECT_TRUE(Logs::has_exact("llama_cpp: " + r.message)) << Logs::dump();
    }
}

// A server named by the caller as "RPC[host:port]" is attached for the question (no ZELKO_RPC_SERVERS
// needed) and reports its memory, as its listed device does; a server that does not exist is a network
// failure.
TEST_F(RemoteHosts, DeviceMemoryOfEachServer) {
    for (const Host& host : hosts) {
        SCOPED_TRACE(host.device());
        const std::string name = host.device();
        const zelko_GetDeviceMemoryInput in{"llama_cpp", name.c_str()};
        zelko_GetDeviceMemoryOutput out{};
        ASSERT_EQ(zelko_get_device_memory(&in, &out), ZELKO_SUCCESS) << zelko_last_error_message();
        EXPECT_GT(out.total_bytes, 0u);
        EXPECT_GT(out.free_bytes, 0u);
        EXPECT_LE(out.free_bytes, out.total_bytes);
    }
    const zelko_GetDeviceListInput list_in{"llama_cpp"};
    zelko_GetDeviceListOutput list{};
    ASSERT_EQ(zelko_get_device_list(&list_in, &list), ZELKO_SUCCESS);
    int remote = 0;
    for (std::uint32_t i = 0; i < list.device_count; ++i) {
        const std::string name = list.device_names[i];
        if (name.rfind("RPC", 0) != 0) continue;
        ++remote;
        SCOPED_TRACE(name);
        const zelko_GetDeviceMemoryInput in{"llama_cpp", name.c_str()};
        zelko_GetDeviceMemoryOutput out{};
        EXPECT_EQ(zelko_get_device_memory(&in, &out), ZELKO_SUCCESS) << zelko_last_error_message();
        EXPECT_GT(out.total_bytes, 0u);
        EXPECT_LE(out.free_bytes, out.total_bytes);
    }
    zelko_free(static_cast<void*>(list.device_names));
    zelko_free(static_cast<void*>(list.device_descriptions));
    EXPECT_EQ(remote, 2) << "both attached servers are listed";
    const zelko_GetDeviceMemoryInput gone{"llama_cpp", "RPC[10.0.9.2:50052]"};
    zelko_GetDeviceMemoryOutput out{};
    EXPECT_EQ(zelko_get_device_memory(&gone, &out), ZELKO_ERROR_NETWORK);
    EXPECT_EQ(out.total_bytes, 0u);
}

// The program's --rpc: the devices of both servers listed (from the same weighted list a generation takes),
// and a generation spread over one of them and this machine's CPU that prints the local text.
TEST_F(RemoteHosts, ProgramListsAndUsesTheServers) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    const std::string program = ZELKO_CLI;
    const auto devices = nlohmann::json::parse(
        output_of(program + " devices --json --rpc " + hosts[0].endpoint() + "=1," + hosts[1].endpoint() + "=3"),
        nullptr, false);
    ASSERT_TRUE(devices.is_object()) << devices.dump();
    std::vector<std::string> descriptions;
    for (const auto& device : devices["devices"]) {
        descriptions.push_back(device["description"].get<std::string>());
        SCOPED_TRACE(device.dump());
        ASSERT_TRUE(device["memory_total"].is_number_unsigned() && device["memory_free"].is_number_unsigned());
        EXPECT_GT(device["memory_total"].get<std::uint64_t>(), 0u);
        EXPECT_LE(device["memory_free"].get<std::uint64_t>(), device["memory_total"].get<std::uint64_t>());
    }
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), hosts[0].endpoint()), descriptions.end());
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), hosts[1].endpoint()), descriptions.end());
    // The text form: one line per device, its memory in MiB behind the description.
    const std::string text = output_of(program + " devices --rpc " + hosts[0].endpoint());
    EXPECT_NE(text.find("  " + hosts[0].endpoint() + "  "), std::string::npos) << text;
    EXPECT_NE(text.find(" MiB total, "), std::string::npos) << text;

    const std::string generate = program + " generate --json -t 1 -n 24 -m " + model + " -p 'Once upon a time'";
    const auto local = nlohmann::json::parse(output_of(generate), nullptr, false);
    const auto spread = nlohmann::json::parse(output_of(generate + " --rpc " + hosts[0].endpoint() + " --device CPU"),
                                              nullptr, false);
    ASSERT_TRUE(local.contains("text") && spread.contains("text")) << local.dump() << spread.dump();
    EXPECT_EQ(spread["text"], local["text"]);
    // Weights after the servers and the device, as the C interface takes them after the names.
    const auto weighted = nlohmann::json::parse(
        output_of(generate + " --rpc " + hosts[0].endpoint() + "=0," + hosts[1].endpoint() + "=1 --device CPU=0"),
        nullptr, false);
    ASSERT_TRUE(weighted.contains("text")) << weighted.dump();
    EXPECT_EQ(weighted["text"], local["text"]);
}

// A peer on this machine that accepts and then answers with garbage, or not at all.
class FakePeer {
public:
    explicit FakePeer(bool garbage) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(listener, 4);
        socklen_t size = sizeof at;
        getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
        port = ntohs(at.sin_port);
        worker = std::thread([this, garbage] {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0) return;
            char request[64];
            recv(client, request, sizeof request, 0);
            if (garbage) {
                const std::string noise(64, '\xff');
                send(client, noise.data(), noise.size(), MSG_NOSIGNAL);
            }
            pollfd wait{client, POLLIN, 0};
            poll(&wait, 1, 10000);  // until the prober gives up and closes
            close(client);
        });
    }
    ~FakePeer() {
        shutdown(listener, SHUT_RDWR);
        worker.join();
        close(listener);
    }
    std::string device() const { return "RPC[127.0.0.1:" + std::to_string(port) + "]"; }

private:
    int listener = -1;
    int port = 0;
    std::thread worker;
};

// Servers that cannot be used fail the create within bounded time, with an error naming the server,
// and the process (and its other handles) carry on.
TEST_F(RemoteHosts, UnusableServersFailTheCreateNamingTheHost) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    FakePeer garbage(true), silent(false);
    ASSERT_TRUE(hosts[1].drop_packets(true));
    const struct {
        std::string device;
        int status;
        std::string message;  // in the ERROR line
    } cases[] = {
        {"RPC[" + hosts[0].address + ":50999]", ZELKO_ERROR_NETWORK,
         "RPC server " + hosts[0].address + ":50999 cannot be used: the connection failed (Connection refused)"},
        {hosts[1].device(), ZELKO_ERROR_NETWORK,
         "RPC server " + hosts[1].endpoint() + " cannot be used: no connection within 3000 ms"},
        {"RPC[10.0.9.2:50052]", ZELKO_ERROR_NETWORK,
         "RPC server 10.0.9.2:50052 cannot be used: the connection failed (Network is unreachable)"},
        {garbage.device(), ZELKO_ERROR_NETWORK,
         "RPC server " + garbage.device().substr(4, garbage.device().size() - 5) +
             " cannot be used: the handshake answer is not a ggml RPC server's"},
        {silent.device(), ZELKO_ERROR_NETWORK,
         "RPC server " + silent.device().substr(4, silent.device().size() - 5) +
             " cannot be used: no handshake answer within 3000 ms (not a ggml RPC server, or one busy with another "
             "client)"},
        {"RPC[no-port]", ZELKO_ERROR_INVALID_INPUT, "remote device 'RPC[no-port]' does not name host:port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        CreateOptions options;
        options.n_gpu_layers = -1;
        const std::string devices = c.device + ",CPU";
        options.device = devices.c_str();
        Logs::clear();
        const auto started = Clock::now();
        Llm llm;
        EXPECT_EQ(llm.create(model, options), c.status);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));  // a bound, not a speed measurement
        EXPECT_TRUE(Logs::has_exact("llama_cpp: " + c.message)) << Logs::dump();
    }
    ASSERT_TRUE(hosts[1].drop_packets(false));
    Llm cpu;
    ASSERT_EQ(cpu.create(model), ZELKO_SUCCESS);
    EXPECT_FALSE(llmtest::greedy(cpu.get(), "Once upon a time", 8).empty());
}

struct KillOnChunk {
    Host* host;
    int chunk;
    int seen = 0;
};

// A streaming callback that kills the host's server on the given chunk and waits until it refuses
// connections (its sockets are closed, and their last packets went out before).
bool kill_on_chunk(const char*, void* data) {
    auto* k = static_cast<KillOnChunk*>(data);
    if (++k->seen == k->chunk) {
        const std::string address = k->host->address;
        k->host->kill_server();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (accepts(address, kPort) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The server of some of the layers is killed between two tokens: the call ends with an error status, a
// handle without that server still generates, and the broken handle is destroyed without ending the process.
// With several sequences the scheduler's step looks before it decodes, as the one-sequence loop does.
void kill_during_generation(std::vector<Host>& hosts, const std::string& model, std::int32_t n_seq_max) {
    CreateOptions on_first, on_second;
    on_first.n_gpu_layers = on_second.n_gpu_layers = -1;
    on_first.n_seq_max = n_seq_max;
    const std::string first = hosts[0].device() + ",CPU", second = hosts[1].device() + ",CPU";
    on_first.device = first.c_str();
    on_second.device = second.c_str();
    Llm local, doomed, survivor;
    ASSERT_EQ(local.create(model), ZELKO_SUCCESS);
    ASSERT_EQ(doomed.create(model, on_first), ZELKO_SUCCESS);
    ASSERT_EQ(survivor.create(model, on_second), ZELKO_SUCCESS);
    const std::string want = llmtest::greedy(local.get(), "Once upon a time", 32);

    KillOnChunk killer{&hosts[0], 4};
    zelko_GenerationConfig config{};
    config.max_tokens = 32;
    const zelko_LlmGenerateInput input{"Once upon a time", &config, kill_on_chunk, &killer, nullptr, 0};
    zelko_LlmGenerateOutput out{};
    Logs::clear();
    EXPECT_EQ(zelko_llm_generate(doomed.get(), &input, &out), ZELKO_ERROR_NETWORK);
    zelko_free(out.text);
    EXPECT_TRUE(Logs::has_exact("llama_cpp: RPC server " + hosts[0].endpoint() +
                                " closed its connection or stopped answering; the model's layers there are lost"))
        << Logs::dump();
    llmtest::Request again;
    again.prompt = "again";
    EXPECT_EQ(llmtest::generate(doomed.get(), again).status, ZELKO_ERROR_NETWORK);
    EXPECT_EQ(llmtest::hex(llmtest::greedy(survivor.get(), "Once upon a time", 32)), llmtest::hex(want));
}

TEST_F(RemoteHosts, ServerKilledDuringAGenerationEndsThatCall) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    kill_during_generation(hosts, model, 1);
}

TEST_F(RemoteHosts, ServerKilledDuringAConcurrentGenerationEndsThatCall) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    kill_during_generation(hosts, model, 2);
}

// A vision model's text layers on a server that is killed between two tokens: the same error status, the
// process alive.
TEST_F(RemoteHosts, ServerKilledDuringAVisionGenerationEndsThatCall) {
    LLMTEST_REQUIRE(model, llmtest::fixture, "llm-bpe.gguf");
    LLMTEST_REQUIRE(mmproj, llmtest::fixture, "mmproj-vision.gguf");
    LLMTEST_REQUIRE(image, llmtest::fixture, "image.png");
    const std::string device = hosts[0].device() + ",CPU";
    zelko_VlmCreateInput in{};
    in.model_path = model.c_str();
    in.mmproj_path = mmproj.c_str();
    in.n_ctx = 1024;
    in.n_threads = 1;
    in.n_threads_batch = 1;
    in.n_gpu_layers = -1;
    in.plugin_id = "llama_cpp";
    in.device = device.c_str();
    zelko_VLM* vlm = nullptr;
    ASSERT_EQ(zelko_vlm_create(&in, &vlm), ZELKO_SUCCESS) << Logs::dump();
    const char* images[] = {image.c_str()};
    zelko_GenerationConfig config{};
    config.max_tokens = 24;
    config.image_paths = images;
    config.image_count = 1;
    KillOnChunk killer{&hosts[0], 2};
    const std::string prompt = std::string("<__media__>") + "describe";
    const zelko_VlmGenerateInput gen{prompt.c_str(), &config, kill_on_chunk, &killer};
    zelko_VlmGenerateOutput out{};
    Logs::clear();
    EXPECT_EQ(zelko_vlm_generate(vlm, &gen, &out), ZELKO_ERROR_NETWORK) << Logs::dump();
    zelko_free(out.text);
    EXPECT_EQ(killer.seen, 2) << "the call went on after the server was gone";
    EXPECT_TRUE(Logs::has_exact("llama_cpp VLM: RPC server " + hosts[0].endpoint() +
                                " closed its connection or stopped answering; the model's layers there are lost"))
        << Logs::dump();
    EXPECT_EQ(zelko_vlm_destroy(vlm), ZELKO_SUCCESS);
}

// This process's connections to `endpoint` (a failed one has no peer address any more: find them first).
std::vector<int> connections_to(const std::string& endpoint) {
    std::vector<int> found;
    DIR* fds = opendir("/proc/self/fd");
    while (dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd <= 2 || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
        char address[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        if (std::string(address) + ":" + std::to_string(ntohs(peer.sin_port)) == endpoint) found.push_back(fd);
    }
    closedir(fds);
    return found;
}

// True once one of the connections reports an error or a hang-up.
bool connection_failed(const std::vector<int>& fds) {
    for (const int fd : fds) {
        pollfd state{fd, 0, 0};
        if (poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP)) != 0) return true;
    }
    return false;
}

// The link to a server stops carrying packets between two calls: the kernel's keep-alive probes find it
// within seconds, and the next call fails with an error status instead of waiting on the link.
TEST_F(RemoteHosts, LinkThatStopsCarryingPacketsFailsTheNextCall) {
    LLMTEST_REQUIRE(model, llmtest::shared_model, "stories260K.gguf");
    CreateOptions options;
    options.n_gpu_layers = -1;
    const std::string devices = hosts[1].device() + ",CPU";
    options.device = devices.c_str();
    Llm llm;
    ASSERT_EQ(llm.create(model, options), ZELKO_SUCCESS);
    EXPECT_FALSE(llmtest::greedy(llm.get(), "Once upon a time", 8).empty());
    const std::vector<int> connections = connections_to(hosts[1].endpoint());
    ASSERT_FALSE(connections.empty());
    ASSERT_TRUE(hosts[1].drop_packets(true));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!connection_failed(connections) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(connection_failed(connections)) << "the kernel never gave up on the link";
    Logs::clear();
    llmtest::Request story;
    story.prompt = "Once upon a time";
    EXPECT_EQ(llmtest::generate(llm.get(), story).status, ZELKO_ERROR_NETWORK);
    EXPECT_EQ(Logs::count_prefix("llama_cpp: RPC server " + hosts[1].endpoint()), 1) << Logs::dump();
}

}  // namespace
