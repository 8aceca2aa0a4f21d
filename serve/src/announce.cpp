/*
 * Registers the scanner with Avahi, driven by callbacks. Start makes a poll loop and a client on
 * it; once the client is running, ClientChanged has Publish fill and commit an entry group.
 * GroupChanged then logs the success or, on a name collision, has Rename pick another name and
 * publish again. The callbacks get the Impl as userdata, so it must outlive the client.
 */
#include "serve/announce.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <string>

namespace qm::serve {

// `pdl` and `cs` repeat by hand what DocumentFormat and ColorMode offer; a value added there needs
// its word here too.
std::map<std::string, std::string> ScannerTxt(const std::string& model, const std::string& uuid) {
    return {{"txtvers", "1"},       {"ty", model},     {"note", ""},
            {"pdl", "application/pdf,image/jpeg,image/png"},
            {"rs", "eSCL"},         {"UUID", uuid},    {"cs", "binary,grayscale"},
            {"is", "adf"},          {"duplex", "F"},   {"Vers", "2.63"}};
}

// Everything here runs on Avahi's poll thread, but for Start and the
// destructor, which hold its lock.
struct Announcer::Impl {
    Announcement what;
    LogSink log;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // The name in use: it starts as what.name and changes with each collision.
    std::string name;

    void Log(const std::string& line) {
        if (log) log(line);
    }

    void Publish(AvahiClient* c) {
        // Made once, then reused: a reset empties the group so that it can be filled again.
        if (group == nullptr) group = avahi_entry_group_new(c, &Impl::GroupChanged, this);
        if (group == nullptr) {
            Log(std::string("DNS-SD: ") + avahi_strerror(avahi_client_errno(c)));
            return;
        }
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : what.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        const int error = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                               static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                               "_uscan._tcp", nullptr, nullptr, what.port, txt);
        avahi_string_list_free(txt);
        // A clash with a service on this host shows here at once; one with another host arrives
        // later through GroupChanged.
        if (error == AVAHI_ERR_COLLISION) {
            Rename();
            return;
        }
        // Nothing is published before the commit, which a failed add skips.
        if (error < 0 || avahi_entry_group_commit(group) < 0) {
            Log(std::string("DNS-SD: the service cannot be announced: ") + avahi_strerror(error < 0 ? error : avahi_client_errno(c)));
        }
    }

    void Rename() {
        // "Scan" becomes "Scan #2", then "Scan #3". The result is copied into `name` before it is
        // freed.
        char* next = avahi_alternative_service_name(name.c_str());
        name = next != nullptr ? next : name + " 2";
        avahi_free(next);
        Log("DNS-SD: the name is taken; announcing as \"" + name + "\"");
        avahi_entry_group_reset(group);
        Publish(client);
    }

    static void GroupChanged(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // This may run inside avahi_entry_group_new, before Publish has stored the result.
        self->group = g;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            self->Log("DNS-SD: announced as \"" + self->name + "\" (_uscan._tcp, port " +
                      std::to_string(self->what.port) + ")");
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            self->Rename();
        }
    }

    static void ClientChanged(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // The first call comes from within avahi_client_new, before Start has stored the client,
        // so Publish is given `c`.
        if (state == AVAHI_CLIENT_S_RUNNING) {
            self->Publish(c);
        } else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            // The host name is not settled in these states; the entries are withdrawn until the
            // running state publishes them again.
            if (self->group != nullptr) avahi_entry_group_reset(self->group);
        } else if (state == AVAHI_CLIENT_FAILURE) {
            self->Log(std::string("DNS-SD: the Avahi daemon went away: ") + avahi_strerror(avahi_client_errno(c)));
        }
    }
};

Announcer::Announcer() : impl_(std::make_unique<Impl>()) {}

Announcer::~Announcer() {
    // The thread stops first so that no callback runs during the teardown; the poll goes last
    // because the client still uses it.
    if (impl_->poll != nullptr) avahi_threaded_poll_stop(impl_->poll);
    if (impl_->client != nullptr) avahi_client_free(impl_->client);  // frees the group too
    if (impl_->poll != nullptr) avahi_threaded_poll_free(impl_->poll);
}

bool Announcer::Start(const Announcement& what, LogSink log) {
    impl_->what = what;
    impl_->log = std::move(log);
    impl_->name = what.name;
    impl_->poll = avahi_threaded_poll_new();
    if (impl_->poll == nullptr) {
        impl_->Log("DNS-SD: not announced (Avahi's poll loop cannot be made)");
        return false;
    }
    int error = 0;
    avahi_threaded_poll_lock(impl_->poll);
    // Without flags, a missing daemon makes this return null instead of waiting for one.
    impl_->client = avahi_client_new(avahi_threaded_poll_get(impl_->poll), static_cast<AvahiClientFlags>(0),
                                     &Impl::ClientChanged, impl_.get(), &error);
    avahi_threaded_poll_unlock(impl_->poll);
    if (impl_->client == nullptr) {
        impl_->Log(std::string("DNS-SD: not announced: no Avahi daemon answers (") + avahi_strerror(error) + ")");
        avahi_threaded_poll_free(impl_->poll);
        // Cleared so that the destructor does not free it again.
        impl_->poll = nullptr;
        return false;
    }
    if (avahi_threaded_poll_start(impl_->poll) < 0) {
        impl_->Log("DNS-SD: not announced (Avahi's poll thread does not start)");
        return false;
    }
    return true;
}

}  // namespace qm::serve
