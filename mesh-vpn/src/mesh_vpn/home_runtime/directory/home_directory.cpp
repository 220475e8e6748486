/*
 * Keeps connected clients informed of the other members of their Home and answers introduction
 * requests. run_home_directory is the loop: it waits on the change channels and two lanes and
 * finishes one piece of work before waiting again, so the HomeDirectory state has a single user
 * and needs no lock. A pass, rebuild_and_send, reads the admission table and the registry, queues
 * departure notices and then changed directories in state_.pending, and sends them side by side.
 * An introduction request queues its result first and then runs the same pass, which delivers it.
 */
#include "mesh_vpn/home_runtime/directory/home_directory.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "mesh_vpn/home_runtime/directory/home_directory_send.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/service/admission/lease_services.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"

namespace korvane::mesh_vpn::home_runtime::directory {

namespace {

namespace rt = platform::runtime;
namespace log = platform::logging;
using errors::ServiceError;
using vpn_messages::HomeDirectoryError;
using vpn_messages::HomeMemberRole;
using vpn_messages::IntroductionRefusal;

constexpr std::string_view kLogTarget = "mesh_vpn::home_runtime::directory";
// The starting size of the one builder that all directory frames reuse; a FlatBufferBuilder grows
// when a frame needs more.
constexpr std::size_t kBuilderBytes = 16 * 1024;

std::string short_text(std::string_view identity) {
    return identity::shorten_display_text(identity);
}

ServiceError encoding_error(HomeDirectoryError error) {
    return ServiceError{ServiceError::Protocol{std::string(vpn_messages::to_string(error))}};
}

// Text for the log only. Capacity leaves the switch for the last return, so the function returns a
// text on every path.
std::string outcome_text(const std::optional<IntroductionRefusal>& refusal) {
    if (!refusal) return "Granted";
    switch (*refusal) {
        case IntroductionRefusal::SharingDisabled: return "Refused(SharingDisabled)";
        case IntroductionRefusal::TargetUnavailable: return "Refused(TargetUnavailable)";
        case IntroductionRefusal::NotMember: return "Refused(NotMember)";
        case IntroductionRefusal::Capacity: break;
    }
    return "Refused(Capacity)";
}

// The client of one admission entry, or none when it is not current or its
// lease has no live sharing record.
std::optional<DirectoryClient> client_of(const admission::AdmissionEntry& entry, std::uint64_t now) {
    const auto& home = entry.home();
    if (!home || !admission::is_admission_current(entry, now)) return std::nullopt;
    const auto sharing = service::admission::sharing_visibility_snapshot(entry);
    // Visibility 0 is visible and 1 is hidden. A larger value drops the client rather than showing
    // someone whose setting is not understood.
    if (!sharing || sharing->visibility > 1) return std::nullopt;
    auto record = admission::home_admission::home_admission_record(entry);
    DirectorySession session;
    session.id = home->authorization.home_session_id();
    // Without a record the capabilities stay 0. With one, only the low eight bits are kept, so
    // 0x120 becomes 0x20.
    if (record) session.capabilities = static_cast<std::uint8_t>(record->admitted().supported_capabilities & 0xFF);
    // Identity and session are shared pointers, so the copies of a client made for tables and
    // queued sends share them. The listing stays empty until fill_listing has seen the registry.
    return DirectoryClient{
        .identity = std::make_shared<const std::string>(entry.identity().text()),
        .session = std::make_shared<const DirectorySession>(session),
        .authorization = home->authorization,
        .record = std::move(record),
        .by_password = home->granted_by_password,
        .hidden = sharing->visibility != 0,
        .listing = std::nullopt,
    };
}

// Needs the device list sorted by identity, which the registry provides. The result points into
// that list and is valid only while the view holds it.
const DeviceRecord* find_device(const RegistryView& registry, std::string_view identity) {
    if (!registry.devices) return nullptr;
    const auto& devices = *registry.devices;
    const auto it = std::lower_bound(devices.begin(), devices.end(), identity,
                                     [](const DeviceRecord& d, std::string_view id) { return d.client_identity < id; });
    // lower_bound stops at the first identity not less than the one sought, which may be a
    // different device, hence the comparison.
    return it != devices.end() && it->client_identity == identity ? &*it : nullptr;
}

// Clears the old listing first, so each early return leaves the client unlisted.
void fill_listing(DirectoryClient& client, const RegistryView& registry) {
    client.listing.reset();
    if (!is_registry_member(registry, *client.identity, client.by_password)) return;
    const DeviceRecord* record = find_device(registry, *client.identity);
    // The allow list and the device list are read under separate locks, so an identity can be
    // allowed and yet have no device record here. Such a client stays unlisted.
    if (!record) return;
    client.listing = HomeDirectoryMember{
        *client.identity, record->display_name,
        client.reads_directories() ? HomeMemberRole::DirectoryCapable : HomeMemberRole::WithoutDirectory};
}

// The view introduction pruning reads: every current client, listed when it
// is a registry member.
DirectorySnapshot link_view(const std::vector<DirectoryClient>& clients) {
    DirectorySnapshot view;
    for (const auto& client : clients) {
        DirectoryMember member;
        // The empty listing only marks that the client is a member; its fields are not filled for
        // this view.
        if (client.listing) member.listing = DirectoryListing{};
        member.visibility = client.hidden ? SharingVisibility::Hidden : SharingVisibility::Visible;
        // The stamp is the session id, the same value link_directory_members stamps on its
        // entries, so links and clients can be compared by session.
        member.sharing = std::make_shared<const SharingRecord>(
            SharingRecord{.capabilities = client.session->capabilities, .stamp = client.session->id});
        view.emplace(*client.identity, std::move(member));
    }
    return view;
}

// With listed_only the table feeds the index of members others may see. Without it the table holds
// every client, hidden ones included, since they too receive departure notices.
DirectoryMemberTable member_table(const std::vector<DirectoryClient>& clients, bool listed_only) {
    DirectoryMemberTable table;
    for (const auto& client : clients) {
        if (listed_only && !client.listed()) continue;
        // The authorization is checked again here, because an admission can end after the clients
        // were collected. Such a client stays in the table, marked as retired.
        table.push_back({client.identity, client.session, !client.authorization.check_current()});
    }
    return table;
}

// Takes its arguments by value, because the coroutine runs on after the loop that spawned it has
// moved on. Failures are logged and not returned, so one recipient cannot fail the whole batch.
rt::Task<void> send_one(std::shared_ptr<DirectorySender> sender, std::shared_ptr<rt::Clock> clock,
                        PendingDirectorySend pending) {
    const std::string client = short_text(*pending.recipient.identity);
    // send takes the recipient by reference; it stays valid because pending lives in this
    // coroutine's frame until the await is over.
    rt::Task<std::expected<void, ServiceError>> send = sender->send(pending.recipient, std::move(pending.frame));
    auto result = co_await rt::timeout(*clock, kDirectorySendBound, std::move(send));
    // Two layers: the outer result is empty when the time bound ran out, and the inner one carries
    // the error of a send that ended in time.
    if (!result) {
        KLOG_DEBUG(kLogTarget, "Home directory frame was not delivered within the send bound",
                   log::field("client", client), log::field("timeout_ms", kDirectorySendBound.count()));
    } else if (!*result) {
        KLOG_DEBUG(kLogTarget, "Home directory frame was not delivered", log::field("client", client),
                   log::field("error", errors::to_string(result->error())));
    }
    // Revision 0 marks a frame outside the directory sequence, such as an introduction result,
    // which must not move the client's revision.
    if (pending.revision != 0 && pending.recipient.record) {
        pending.recipient.record->raise_directory_revision(pending.revision);
    }
}

// Looks the route up for each send, so a frame queued earlier goes by the route the client has at
// that moment.
class RoutedDirectorySender final : public DirectorySender {
public:
    explicit RoutedDirectorySender(std::shared_ptr<const HomeClientRoutes> routes) : routes_(std::move(routes)) {}

    rt::Task<std::expected<void, ServiceError>> send(const DirectoryClient& recipient,
                                                     vpn_messages::Bytes frame) override {
        const auto route = routes_->route_to(*recipient.identity);
        // A client without a route cannot be reached until it is admitted again, and the error
        // says so.
        if (!route) co_return std::unexpected(ServiceError{ServiceError::HomeReadmissionRequired{}});
        const auto authorization = recipient.authorization;
        rt::Task<std::expected<void, ServiceError>> sent =
            send_home_directory_payload(authorization, *route, std::move(frame));
        std::expected<void, ServiceError> result = co_await std::move(sent);
        co_return result;
    }

private:
    std::shared_ptr<const HomeClientRoutes> routes_;
};

ServiceError channel_closed(std::string_view name) {
    return ServiceError{ServiceError::State{"Home directory " + std::string(name) + " channel closed"}};
}

}  // namespace

// Holds the read lock for the whole walk and copies what it needs, so the caller works on the
// result without the lock. The caller supplies the time, so all entries are judged at the same
// moment.
std::vector<DirectoryClient> collect_directory_clients(const admission::AdmissionContext& admission,
                                                       std::uint64_t now) {
    std::vector<DirectoryClient> clients;
    std::shared_lock lock(admission.table_mutex());
    const auto& table = admission.table_locked();
    clients.reserve(table.identities.size());
    for (const auto& [identity, entry] : table.identities) {
        if (auto client = client_of(*entry, now)) clients.push_back(std::move(*client));
    }
    return clients;
}

// Copies two pointers to immutable lists, so the pass can search them without holding the
// registry's lock.
RegistryView read_registry_view(const HomeDeviceRegistry& registry) {
    return RegistryView{registry.allowed_identities().identities, registry.registry_report_view().devices};
}

// A client admitted by password is never a member, even if its identity is on the allow list. The
// binary search needs the list in ascending order, as the registry builds it.
bool is_registry_member(const RegistryView& registry, std::string_view identity, bool by_password) {
    if (by_password || !registry.allowed) return false;
    return std::binary_search(registry.allowed->begin(), registry.allowed->end(), identity,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

// Also fills the listing of every client passed in, hidden ones included, so it must run before
// the member tables, the link view and the frames, which all read it.
std::vector<HomeDirectoryMember> build_directory_snapshot(std::vector<DirectoryClient>& clients,
                                                          const RegistryView& registry) {
    std::vector<HomeDirectoryMember> snapshot;
    for (auto& client : clients) {
        fill_listing(client, registry);
        if (client.listed()) snapshot.push_back(*client.listing);
    }
    // The admission table sets the order of the clients. Sorting makes two snapshots with the same
    // members compare equal, so a different order alone does not cause directories to be sent
    // again.
    std::sort(snapshot.begin(), snapshot.end(),
              [](const HomeDirectoryMember& a, const HomeDirectoryMember& b) { return a.identity < b.identity; });
    return snapshot;
}

// Builds the list one recipient may see: the listed members except itself and the excluded ones,
// then the hidden clients introduced to it. When sharing is not Available, the frame carries just
// that state and no members.
std::expected<vpn_messages::Bytes, HomeDirectoryError> build_client_directory_frame(
    flatbuffers::FlatBufferBuilder& builder, const DirectoryClient& recipient,
    const std::vector<HomeDirectoryMember>& snapshot, const std::vector<DirectoryClient>& clients,
    const IntroductionLinks& introductions, HomeSharingState sharing, std::uint64_t revision,
    const std::set<std::string>& excluded) {
    std::vector<HomeDirectoryMember> members;
    if (sharing == HomeSharingState::Available) {
        const std::string& own = *recipient.identity;
        for (const auto& member : snapshot) {
            if (member.identity != own && !excluded.contains(member.identity)) members.push_back(member);
        }
        // Links are kept by target, so the recipient's own entry names the hidden requesters it
        // was introduced to. They are not in the snapshot and can be added only from here.
        if (const auto links = introductions.visible_links.find(own); links != introductions.visible_links.end()) {
            for (const auto& hidden : links->second.peers) {
                if (excluded.contains(hidden)) continue;
                const auto client = std::find_if(clients.begin(), clients.end(),
                                                 [&](const DirectoryClient& c) { return *c.identity == hidden; });
                // A link can outlast its requester's stay, so the hidden client is added only if
                // it is still present and still a registry member.
                if (client != clients.end() && client->listing) members.push_back(*client->listing);
            }
        }
    }
    return vpn_messages::encode_home_directory(builder, revision, sharing, members);
}

std::shared_ptr<DirectorySender> authorized_directory_sender(std::shared_ptr<const HomeClientRoutes> routes) {
    return std::make_shared<RoutedDirectorySender>(std::move(routes));
}

HomeDirectory::HomeDirectory(HomeDirectoryContext context) : context_(std::move(context)), builder_(kBuilderBytes) {}

// One full pass. The order matters: the index shows who departed, the notices take the first new
// revision, the links are brought up to date, and only then are the directories built from them.
rt::Task<void> HomeDirectory::rebuild_and_send() {
    // Read once, so the whole pass follows one setting even if the flag changes meanwhile.
    const bool sharing_on = telemetry::status_hub_runtime_flag(*context_.hub);
    const std::uint64_t now = admission::admission_clock_millis(*context_.admission);
    std::vector<DirectoryClient> clients = collect_directory_clients(*context_.admission, now);
    const RegistryView registry = read_registry_view(*context_.registry);
    std::vector<HomeDirectoryMember> snapshot = build_directory_snapshot(clients, registry);

    // The keys and pointers refer into clients, so that vector must not grow or be reordered after
    // this.
    std::unordered_map<std::string_view, const DirectoryClient*> by_identity;
    for (const auto& client : clients)
        by_identity.emplace(*client.identity, &client);

    // Departures: listed members gone, or admitted anew under another session.
    const DirectoryIndexChanges changes = rebuild_directory_index(state_.tables, member_table(clients, true));
    std::set<std::string> departed = changes.changed;
    departed.insert(changes.gone.begin(), changes.gone.end());
    // The index is rebuilt with sharing off too, but departures found then are not queued and will
    // not be announced later.
    if (sharing_on && !departed.empty()) {
        // Forces a full directory after the notice. A member that came back under a new session
        // can leave the snapshot just as it was, so the comparison below would see no change.
        ++state_.generation;
        const auto encode = [&](const DirectoryTableMember& member, const std::set<std::string>& gone,
                                std::uint64_t revision) {
            // The departed members are passed as the excluded set: one that came back is missing
            // from this frame and returns in the directory that follows. The lookup cannot fail,
            // since the member table is made from the same clients.
            return build_client_directory_frame(builder_, *by_identity.at(*member.identity), snapshot, clients,
                                                state_.introductions, HomeSharingState::Available, revision, gone);
        };
        auto notices = collect_directory_departures(state_.tables, member_table(clients, false), departed, encode);
        for (auto& notice : notices) {
            state_.pending.push_back({std::move(notice.message), *by_identity.at(*notice.identity),
                                      HomeSharingState::Available, notice.revision});
        }
    }

    // The first pass has no earlier snapshot and counts as a change. The generation may rise twice
    // in one pass, which does no harm, because it is only tested for being different.
    if (!state_.last_snapshot || *state_.last_snapshot != snapshot) ++state_.generation;
    if (sharing_on) {
        const DirectorySnapshot view = link_view(clients);
        prune_introduction_links(state_.introductions, view, view);
    } else {
        // Turning sharing off forgets all introductions, so hidden clients must ask again after it
        // is turned on.
        clear_directory_links(state_.introductions);
    }
    // Taken after the links are settled for this pass. The call empties the set, so each change
    // counts in one pass only.
    const std::unordered_set<std::string> introduced = take_introduction_changes(state_.introductions);
    // Clients no longer present are forgotten, so one that returns is treated as never sent to and
    // gets a full directory.
    const auto gone = [&](const auto& item) { return !by_identity.contains(item.first); };
    std::erase_if(state_.last_sent, gone);
    std::erase_if(state_.tables.announced_peers, gone);

    // Computed after the notices, so directories rank above them: from revision 7, notices go out
    // as 8 and directories as 9. Without notices, directories are 8.
    const std::uint64_t candidate = next_directory_revision(state_.tables.directory_revision);
    bool queued = false;
    for (const auto& client : clients) {
        if (!client.reads_directories()) continue;
        // The switch comes first: with sharing off, a password client is told SwitchedOff too, and
        // NotOffered applies only while sharing is on.
        const HomeSharingState sharing = !sharing_on          ? HomeSharingState::SwitchedOff
                                         : client.by_password ? HomeSharingState::NotOffered
                                                              : HomeSharingState::Available;
        // A client that is neither a password guest nor a listed registry member is sent nothing
        // while sharing is on.
        if (sharing == HomeSharingState::Available && !client.listing) continue;
        // Called before the other reasons are weighed, so it runs even when the frame would be
        // sent anyway.
        const bool wanted = client.record && client.record->take_directory_resend();
        const bool listing = sharing == HomeSharingState::Available;
        // Clients that receive no list get generation 0, so changes among the members do not send
        // them the same state again.
        const LastSentEntry entry{client.session->id, listing ? state_.generation : 0, sharing};
        const auto last = state_.last_sent.find(*client.identity);
        // A frame goes out on request, after a new introduction, on first contact, or when the
        // session, the generation or the sharing state differs from the last one sent.
        const bool send = wanted || (listing && introduced.contains(*client.identity)) ||
                          last == state_.last_sent.end() || last->second.authorization != entry.authorization ||
                          last->second.generation != entry.generation || last->second.sharing != entry.sharing;
        if (!send) continue;
        auto frame = build_client_directory_frame(builder_, client, snapshot, clients, state_.introductions, sharing,
                                                  candidate, {});
        if (!frame) {
            KLOG_WARN(kLogTarget, "Home directory could not be encoded",
                      log::field("client", short_text(*client.identity)),
                      log::field("error", errors::to_string(encoding_error(frame.error()))));
            // last_sent is left as it was, so a first or changed directory is tried again on the
            // next pass.
            continue;
        }
        state_.pending.push_back({std::move(*frame), client, sharing, candidate});
        state_.last_sent.insert_or_assign(*client.identity, entry);
        // Only a client that was sent a list can need a departure notice later, so any other state
        // removes it from announced_peers.
        if (listing) {
            state_.tables.announced_peers.insert_or_assign(*client.identity, AnnouncedPeer{client.session->id, false});
        } else {
            state_.tables.announced_peers.erase(*client.identity);
        }
        queued = true;
    }
    // The number is used up only if a directory was queued; otherwise the next pass may take it.
    if (queued) state_.tables.directory_revision = candidate;
    // Moved last, because the frames above are built from the snapshot.
    state_.last_snapshot = std::move(snapshot);

    // Empties the queue before the coroutine suspends, so no frame is queued twice.
    std::vector<PendingDirectorySend> pending = std::exchange(state_.pending, {});
    if (pending.empty()) co_return;
    rt::Task<void> sends =
        send_directory_frames(context_.sender, context_.admission->shared_clock(), std::move(pending));
    // Waits for every send to end or time out, so a later pass cannot start newer frames while
    // older ones are still under way.
    co_await std::move(sends);
}

// An empty result means granted. Membership is checked before the sharing switch, so a client
// outside the registry gets NotMember whichever way the switch stands.
std::optional<IntroductionRefusal> HomeDirectory::decide_introduction(const DirectoryClient& sender,
                                                                      const std::string& target,
                                                                      const RegistryView& registry) {
    if (!is_registry_member(registry, *sender.identity, sender.by_password)) return IntroductionRefusal::NotMember;
    if (!telemetry::status_hub_runtime_flag(*context_.hub)) return IntroductionRefusal::SharingDisabled;
    // Read afresh from the admission table, in a block that releases the lock before the registry
    // lists are searched and the link is made.
    std::optional<DirectoryClient> peer;
    {
        const std::uint64_t now = admission::admission_clock_millis(*context_.admission);
        std::shared_lock lock(context_.admission->table_mutex());
        const auto& table = context_.admission->table_locked();
        if (const auto it = table.identities.find(target); it != table.identities.end())
            peer = client_of(*it->second, now);
    }
    // An absent target, a hidden one, one that does not read directories and one outside the
    // registry all get the same refusal, so the requester does not learn which it was.
    if (!peer || peer->hidden || !peer->reads_directories() ||
        !is_registry_member(registry, *peer->identity, peer->by_password)) {
        return IntroductionRefusal::TargetUnavailable;
    }
    // A visible sender is already in the target's directory, so it needs no link and uses up none
    // of the eight places.
    if (!sender.hidden) return std::nullopt;
    const LinkResult linked = link_directory_members(state_.introductions, {*sender.identity, sender.session->id},
                                                     {*peer->identity, peer->session->id});
    if (linked == LinkResult::Full) return IntroductionRefusal::Capacity;
    return std::nullopt;
}

// Malformed requests and those without a current lease are counted and logged but get no reply.
// Any other request is decided and answered through a pass.
rt::Task<void> HomeDirectory::answer_introduction(DirectoryLaneMessage message) {
    const std::string client = short_text(message.sender);
    auto request = vpn_messages::decode_home_directory_for_host(message.frame, message.sender);
    if (!request) {
        KLOG_DEBUG(kLogTarget, "Home introduction request refused as malformed", log::field("client", client),
                   log::field("error", vpn_messages::to_string(request.error())));
        telemetry::count_refused_introduction(*context_.hub);
        co_return;
    }
    std::optional<DirectoryClient> sender;
    {
        const std::uint64_t now = admission::admission_clock_millis(*context_.admission);
        std::shared_lock lock(context_.admission->table_mutex());
        const auto& table = context_.admission->table_locked();
        if (const auto it = table.identities.find(message.sender); it != table.identities.end()) {
            sender = client_of(*it->second, now);
        }
    }
    // Three things must hold: the sender is still admitted, the message carries an endpoint, and
    // the authorization joined to that endpoint passes its check.
    const bool current =
        sender && message.endpoint && sender->authorization.with_endpoint(message.endpoint).check_current().has_value();
    if (!current) {
        KLOG_DEBUG(kLogTarget, "Home introduction request arrived without a current lease",
                   log::field("client", client));
        telemetry::count_refused_introduction(*context_.hub);
        co_return;
    }
    const RegistryView registry = read_registry_view(*context_.registry);
    const std::optional<IntroductionRefusal> refusal = decide_introduction(*sender, request->target_text, registry);
    KLOG_DEBUG(kLogTarget, "Home introduction request answered", log::field("client", client),
               log::field("target", short_text(request->target_text)), log::field("outcome", outcome_text(refusal)));
    auto result = vpn_messages::encode_introduction_result(request->request_id, refusal);
    if (!result) {
        KLOG_WARN(kLogTarget, "Home introduction result could not be encoded", log::field("client", client),
                  log::field("error", vpn_messages::to_string(result.error())));
        // A refusal changed nothing, so there is nothing left to send. A grant may have added a
        // link, so the pass below still runs to update the target's directory.
        if (refusal) co_return;
    } else {
        // Queued ahead of the directories of the pass below, with revision 0 because it is not
        // part of their sequence. The sender is moved away here and must not be used after this.
        state_.pending.push_back({std::move(*result), std::move(*sender), HomeSharingState::Available, 0});
    }
    rt::Task<void> pass = rebuild_and_send();
    co_await std::move(pass);
}

// The host takes no file transfers itself: the frame is logged and counted, and no answer goes
// back.
void HomeDirectory::refuse_transfer_frame(const HostAddressedTransferFrame& frame) {
    KLOG_DEBUG(kLogTarget, "Home host refused a file transfer frame addressed to it",
               log::field("client", short_text(frame.sender)));
    telemetry::count_refused_frame(*context_.hub);
}

// Starts one task for each frame and then waits for them all. Since they run together, ten stalled
// recipients hold the pass up for about one send bound, not ten.
rt::Task<void> send_directory_frames(std::shared_ptr<DirectorySender> sender, std::shared_ptr<rt::Clock> clock,
                                     std::vector<PendingDirectorySend> pending) {
    rt::TaskSet<void> sends;
    for (auto& item : pending)
        sends.spawn(send_one(sender, clock, std::move(item)));
    while (!sends.empty()) {
        auto ended = co_await sends.join_next();
        if (!ended) break;
    }
}

rt::Task<std::expected<void, ServiceError>> run_home_directory(
    rt::CancellationToken shutdown, HomeDirectoryContext context,
    rt::mpsc::Receiver<DirectoryLaneMessage> directory_lane,
    rt::mpsc::Receiver<HostAddressedTransferFrame> transfer_lane) {
    // All subscriptions are made before the first pass, so a change during that pass is noticed,
    // and before context is moved into the directory.
    auto registry_changes = context.registry->subscribe_registry_changes();
    auto lease_changes = context.admission->lease_changes();
    auto sharing_changes = telemetry::subscribe_status_hub_runtime_flag(*context.hub);
    HomeDirectory directory(std::move(context));
    bool transfers_open = true;
    {
        // Clients already connected get their directories at once, without waiting for a first
        // change.
        rt::Task<void> first = directory.rebuild_and_send();
        co_await std::move(first);
    }
    for (;;) {
        bool stop = false;
        bool changed = false;
        std::string_view closed;
        std::optional<DirectoryLaneMessage> request;
        std::optional<HostAddressedTransferFrame> transfer;
        // Branches in priority order: shutdown, the three change channels,
        // the directory lane, the transfer lane while it is open.
        const auto read = [&](auto& woke) {
            switch (woke.index()) {
                case 0: stop = true; break;
                // A false value means the channel has closed. The task cannot follow changes
                // without it, so it ends with an error naming the channel.
                case 1:
                    if (std::get<1>(woke))
                        changed = true;
                    else
                        closed = "device registry";
                    break;
                case 2:
                    if (std::get<2>(woke))
                        changed = true;
                    else
                        closed = "lease change";
                    break;
                case 3:
                    if (std::get<3>(woke))
                        changed = true;
                    else
                        closed = "file sharing setting";
                    break;
                case 4:
                    request = std::move(std::get<4>(woke));
                    // Unlike the transfer lane, this one is essential: an empty item means it
                    // closed, and the task ends.
                    if (!request) closed = "directory lane";
                    break;
                default:
                    // The five-way result has no alternative 5, so std::get<5> would not compile
                    // for it; the constexpr test leaves this part out there.
                    if constexpr (std::variant_size_v<std::decay_t<decltype(woke)>> == 6) {
                        transfer = std::move(std::get<5>(woke));
                        // A closed lane would be ready at every wait and keep the loop spinning,
                        // so its branch is left out from now on while the rest of the task
                        // continues.
                        if (!transfer) transfers_open = false;
                    }
                    break;
            }
        };
        auto stopped = shutdown.cancelled();
        auto registry_changed = registry_changes.changed();
        auto lease_changed = lease_changes.changed();
        auto sharing_changed = sharing_changes.changed();
        auto lane_item = directory_lane.receive();
        // The number of branches is fixed when the code is compiled, so leaving the transfer lane
        // out takes a second select.
        if (transfers_open) {
            auto transfer_item = transfer_lane.receive();
            auto woke = co_await rt::select(std::move(stopped), std::move(registry_changed), std::move(lease_changed),
                                            std::move(sharing_changed), std::move(lane_item), std::move(transfer_item));
            read(woke);
        } else {
            auto woke = co_await rt::select(std::move(stopped), std::move(registry_changed), std::move(lease_changed),
                                            std::move(sharing_changed), std::move(lane_item));
            read(woke);
        }
        if (stop) co_return std::expected<void, ServiceError>{};
        if (!closed.empty()) co_return std::unexpected(channel_closed(closed));
        // The three change channels lead to the same full pass, which reads all current state, so
        // it does not matter which of them fired.
        if (changed) {
            rt::Task<void> pass = directory.rebuild_and_send();
            co_await std::move(pass);
        } else if (request) {
            rt::Task<void> answer = directory.answer_introduction(std::move(*request));
            co_await std::move(answer);
        } else if (transfer) {
            directory.refuse_transfer_frame(*transfer);
        }
    }
}

}  // namespace korvane::mesh_vpn::home_runtime::directory
