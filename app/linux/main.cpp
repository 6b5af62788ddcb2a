// kovra-agent: the agent process. One instance per user session (a second launch asks the
// running one to show its setup window and exits), the desktop or the terminal interface, the
// identity from the secret store, and the rendezvous connection over libsoup.

#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Log.h"
#include "app/AgentApplication.h"
#include "app/AgentSettingsFile.h"
#include "app/UserDefaults.h"
#include "app/linux/LinuxViewerSessions.h"
#include "keystore/IdentityGuard.h"
#include "keystore/KeystorePlatform.h"
#include "platform/linux/GlibMainQueue.h"
#include "signaling/linux/SoupWebSocketTransport.h"
#include "ui/linux/TerminalUi.h"
#include "ui/linux/GtkUi.h"
#include "ui/linux/LinuxSetupPlatform.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Kovra {
namespace {

constexpr const char* usage =
    "usage: kovra-agent [--signal-base URL] [--stun-host HOST] [--dictation-model NAME] [--whisper-url URL]\n"
    "                   [--generate-url URL] [--save] [--ui gtk|terminal] [--video-rate adaptive|fixed]\n"
    "  --signal-base URL  the rendezvous server (default: the built-in one)\n"
    "  --stun-host HOST   the STUN server of sessions (port 3478); empty for none\n"
    "  --dictation-model NAME  the model that cleans up dictated text\n"
    "  --whisper-url URL, --generate-url URL  the speech-to-text and clean-up servers\n"
    "  --save             also write the settings above to the settings file\n"
    "                     ($XDG_CONFIG_HOME/Kovra/agent.conf), which every start reads\n"
    "  --ui gtk|terminal  the desktop interface (default when a display opens) or the terminal one\n"
    "  --video-rate adaptive|fixed  follow the link (default) or always send at the maximum\n"
    "                     (6 Mbit/s, 60 frames/s): for diagnosing a link\n"
    "  --help             print this and exit\n"
    "  --version          print the version and exit\n";

struct Arguments {
    // The settings given on the command line; the file supplies the rest.
    AgentSettingsFile::Values given;
    bool save = false;
    std::optional<std::string> ui;
    bool adaptVideoRate = true;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--save") {
            arguments.save = true;
            continue;
        }
        std::optional<std::string> value;
        std::string_view name = argument;
        if (const auto equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
        }
        const auto* setting = AgentSettingsFile::settingForFlag(name);
        if (!setting && name != "--ui" && name != "--video-rate") return std::nullopt;
        if (!value) {
            if (i + 1 >= argc) return std::nullopt;
            value = argv[++i];
        }
        if (setting) {
            arguments.given.*setting->member = *value;
        } else if (name == "--video-rate") {
            if (*value != "adaptive" && *value != "fixed") return std::nullopt;
            arguments.adaptVideoRate = *value == "adaptive";
        } else {
            if (*value != "gtk" && *value != "terminal") return std::nullopt;
            arguments.ui = *value;
        }
    }
    return arguments;
}

std::shared_ptr<ShellUi> makeUi(const Arguments& arguments, GlibMainQueue& queue, const std::function<void()>& endLoop) {
    const bool terminal = arguments.ui == "terminal";
    if (!terminal) {
        // GTK opens its display first, so its X error handlers are in place before anything of
        // ours routes errors of its own connections (which then hands GTK's errors back to it).
        if (auto gtk = makeGtkUi(queue, endLoop)) return gtk;
        if (arguments.ui) {
            log("ui: the desktop interface cannot open the display");
            return nullptr;
        }
        log("ui: no display; using the terminal");
    }
    return TerminalUi::create(queue, STDIN_FILENO, STDOUT_FILENO, endLoop);
}

int run(const Arguments& arguments, const AgentSettingsFile::Values& settings) {
    const std::string applicationId(applicationIdentifier());
    GApplication* application = g_application_new(applicationId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        log(std::string("single instance: ") + error->message + "; running without the guard");
        g_clear_error(&error);
    } else if (g_application_get_is_remote(application)) {
        // Another agent runs in this session: it shows its setup window, as on re-opening.
        g_application_activate(application);
        if (auto* connection = g_application_get_dbus_connection(application)) {
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
        }
        log("kovra: already running; showing its setup window");
        g_object_unref(application);
        return 0;
    } else if (!g_application_get_dbus_connection(application)) {
        log("single instance: no session bus; running without the guard");
    }

    int status = 0;
    {
        GlibMainQueue queue;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        const auto endLoop = [loop] { g_main_loop_quit(loop); };
        const auto onSignal = +[](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_CONTINUE;
        };
        const guint term = g_unix_signal_add(SIGTERM, onSignal, loop);
        const guint interrupt = g_unix_signal_add(SIGINT, onSignal, loop);

        auto ui = makeUi(arguments, queue, endLoop);
        if (!ui) {
            status = 2;
        } else {
            LinuxSetupPlatform::Options setupOptions;
            setupOptions.explain = [weak = std::weak_ptr<ShellUi>(ui)](const std::string& title,
                                                                      const std::string& reason) {
                if (auto strong = weak.lock()) strong->showAlert(Alert{title, reason, {}}, [](std::size_t) {});
            };

            AgentApplication::Environment environment;
            environment.agent.queue = &queue;
            environment.agent.transport = std::make_shared<SoupWebSocketTransport>(queue);
            environment.identity = std::make_shared<IdentityGuard>(
                std::shared_ptr<KeychainKeyStore>(makeSystemKeyStore([&queue] { return queue.wallNow(); })));
            environment.agent.makeSession =
                makeLinuxViewerSessionFactory(queue, LinuxSessionOptions{
                                                         .stunHost = settings.stunHost.value_or(""),
                                                         .adaptVideoRate = arguments.adaptVideoRate,
                                                         .dictation = {.whisperURL = settings.whisperURL.value_or(""),
                                                                       .generateURL = settings.generateURL.value_or(""),
                                                                       .model = settings.dictationModel.value_or("")},
                                                     });
            environment.ui = ui;
            environment.setupPlatform = std::make_shared<LinuxSetupPlatform>(std::move(setupOptions));
            environment.defaults = std::make_shared<UserDefaults>(UserDefaults::standardFile());

            auto app = AgentApplication::create(std::move(environment));
            std::weak_ptr<AgentApplication> weakApp = app;
            const gulong activated = g_signal_connect(
                application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                    if (auto strong = static_cast<std::weak_ptr<AgentApplication>*>(data)->lock()) strong->reopen();
                }),
                &weakApp);

            if (!app->start(settings.signalBase.value_or(""))) status = 1;
            g_main_loop_run(loop);

            g_signal_handler_disconnect(application, activated);
            app.reset();
        }
        ui.reset();
        g_source_remove(term);
        g_source_remove(interrupt);
        g_main_loop_unref(loop);
    }
    g_object_unref(application);
    return status;
}

}  // namespace
}  // namespace Kovra

int main(int argc, char** argv) {
    // A terminal or pipe that went away must not end the agent: writes then just fail.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(Kovra::usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("kovra-agent " KOVRA_VERSION);
        return 0;
    }
    const auto arguments = Kovra::parse(argc, argv);
    if (!arguments) {
        std::fputs(Kovra::usage, stderr);
        return 2;
    }
    namespace Settings = Kovra::AgentSettingsFile;
    if (const auto invalid = Settings::invalidFlag(arguments->given)) {
        std::fprintf(stderr, "kovra-agent: %s\n", invalid->c_str());
        return 2;
    }
    const auto file = Settings::standardFile();
    if (arguments->save) {
        if (const auto failed = Settings::save(file, arguments->given)) {
            std::fprintf(stderr, "kovra-agent: --save: %s\n", failed->c_str());
            return 1;
        }
        Kovra::log("settings: saved to " + file.string());
    }
    const Settings::Values builtIn{.signalBase = std::string(Kovra::defaultSignalBase()),
                                   .stunHost = std::string(Kovra::stunHost())};
    const auto settings =
        Settings::merge(arguments->given, Settings::merge(Settings::load(file, builtIn), builtIn));
    return Kovra::run(*arguments, settings);
}
