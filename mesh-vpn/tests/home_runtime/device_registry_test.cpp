/*
 * Drives HomeDeviceRegistry through registration, confirmation, replacement, removal and reload,
 * and compares its answers with the files it leaves on disk. The files are decoded with flatc
 * rather than by the registry, so the written format is checked independently. A registration must
 * come before its confirmation, and a replacement for a confirmed device stays in a second file
 * until it is confirmed too. Damaged files, a writer killed between two renames and a full file
 * system cover the failures. Revision numbers show whether a call counted as a change.
 */
#include "mesh_vpn/home_runtime/device_registry.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../../relay-lib/tests/support/flatc_tool.hpp"
#include "../support/temp_folder.hpp"
#include "../support/test_identities.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

using test_support::identity_text_of_seed;

// The same n gives the same identity, so a different pairing makes a replacement for that device.
// Pairing 0 means "use n": device(1) has pairing bytes of 1 and request bytes of 101, device(1,
// 0x21) has 33 and 133. The sum stays within a byte up to 155.
DeviceRecord device(std::uint8_t n, std::uint8_t pairing = 0, bool confirmed = false) {
    DeviceRecord record;
    record.client_identity = identity_text_of_seed(n);
    record.display_name = "Device " + std::to_string(n);
    record.pairing_id.fill(pairing == 0 ? n : pairing);
    record.confirmation_request_id.fill(static_cast<std::uint8_t>((pairing == 0 ? n : pairing) + 100));
    record.confirmed = confirmed;
    return record;
}

std::string error_text(const errors::ServiceError& error) {
    return errors::to_string(error);
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The identity text of a [ubyte] key in flatc's JSON.
std::string key_text(const nlohmann::json& bytes) {
    relay::crypto::PublicKeyBytes key{};
    // at() throws if the array is shorter than a key, so a short key fails the test instead of
    // leaving zeros.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = bytes.at(i).get<std::uint8_t>();
    return relay::crypto::identity_text(key);
}

// The part of a device that is compared between the file and a DeviceRecord. One byte stands for
// the pairing id, which is enough because device() fills all of its bytes with one value.
struct FileDevice {
    std::string identity;
    std::string name;
    std::uint8_t pairing_fill = 0;
    bool confirmed = false;
    friend bool operator==(const FileDevice&, const FileDevice&) = default;
};

// A registry file as flatc reads it: the host identity and the devices.
std::pair<std::string, std::vector<FileDevice>> decode_with_flatc(const std::filesystem::path& path) {
    const auto json = relay::test::flatc_decode(relay::test::schema_file("host_pairing"), file_bytes(path));
    EXPECT_EQ(json.value("payload_type", ""), "DeviceSet");
    const auto& set = json.at("payload");
    std::vector<FileDevice> devices;
    for (const auto& entry : set.at("devices")) {
        // A missing marker reads as 0, so the device counts as unconfirmed; only 1 means
        // confirmed.
        devices.push_back({key_text(entry.at("client_identity")), entry.at("display_name").get<std::string>(),
                           entry.at("pairing_id").at(0).get<std::uint8_t>(), entry.value("marker", 0) == 1});
    }
    return {key_text(set.at("host_identity")), devices};
}

// Reduces an expected record to the same four values that decode_with_flatc takes from a file, so
// that the two can be compared with ==.
FileDevice file_device(const DeviceRecord& record) {
    return {record.client_identity, record.display_name, record.pairing_id[0], record.confirmed};
}

class DeviceRegistryTest : public ::testing::Test {
protected:
    // Both files sit in a "state" subfolder, which lets one test mount a small file system there
    // without covering the whole temporary folder.
    DeviceRegistryFiles files() const {
        return {folder_.path() / "state" / "devices.fb", folder_.path() / "state" / "pending-devices.fb"};
    }
    HomeDeviceRegistryPtr load() const {
        // gtest evaluates the streamed text only when the EXPECT fails, so error() is not called
        // on a successful load.
        auto loaded = HomeDeviceRegistry::load(host_, files());
        EXPECT_TRUE(loaded) << error_text(loaded.error());
        return loaded ? *loaded : nullptr;
    }

    test_support::TempFolder folder_;
    // Seed 250 is not used for any device, so the host and device identities differ.
    std::string host_ = identity_text_of_seed(250);
};

TEST_F(DeviceRegistryTest, HoldsAtMost128DevicesAndListsOnlyConfirmedOnes) {
    auto registry = load();
    // Each new device adds one to the revision, so 128 registrations give revision 128.
    for (std::uint8_t n = 1; n <= 128; ++n)
        ASSERT_TRUE(registry->register_device(device(n)));
    EXPECT_EQ(registry->registry_revision(), 128u);
    // Registration alone admits nobody; an identity is listed after confirm_device.
    EXPECT_TRUE(registry->allowed_identities().identities->empty());

    auto refused = registry->register_device(device(129));
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "service state error: Korvane device capacity is exhausted");
    // A refused device must not use up a revision or become visible to lookup.
    EXPECT_EQ(registry->registry_revision(), 128u);
    EXPECT_FALSE(registry->lookup_device(identity_text_of_seed(129)));

    // One of the 128 may still change, and be confirmed.
    auto renamed = device(7);
    // The identity and ids are those of device 7, so this updates an existing entry and needs no
    // free place, even at 128 devices.
    renamed.display_name = "Kitchen tablet";
    ASSERT_TRUE(registry->register_device(renamed));
    ASSERT_TRUE(registry->confirm_device(renamed.client_identity, renamed.pairing_id, renamed.confirmation_request_id));
    EXPECT_EQ(*registry->allowed_identities().identities, std::vector<std::string>{renamed.client_identity});
    // 128 registrations, one rename and one confirmation make 130.
    EXPECT_EQ(registry->registry_revision(), 130u);

    const auto [host, devices] = decode_with_flatc(files().registry_file);
    EXPECT_EQ(host, host_);
    ASSERT_EQ(devices.size(), 128u);
    // The file is ordered by identity text, not by the order of registration.
    EXPECT_TRUE(std::ranges::is_sorted(devices, {}, &FileDevice::identity));
    // The local record still says unconfirmed; it is updated to match what the registry wrote.
    renamed.confirmed = true;
    EXPECT_NE(std::ranges::find(devices, file_device(renamed)), devices.end());
    EXPECT_EQ(std::ranges::count_if(devices, &FileDevice::confirmed), 1);

    // A fresh load sees the same devices.
    auto reloaded = load();
    EXPECT_EQ(*reloaded->registry_report_view().devices, *registry->registry_report_view().devices);
    EXPECT_EQ(*reloaded->allowed_identities().identities, *registry->allowed_identities().identities);
    // 127 of the reloaded devices are still unconfirmed. In the tests where the only device is
    // confirmed and nothing waits, this flag is false.
    EXPECT_TRUE(reloaded->registry_report_view().awaiting_report);
}

TEST_F(DeviceRegistryTest, IdenticalRegistrationChangesNothing) {
    auto registry = load();
    const auto first = registry->register_device(device(1));
    ASSERT_TRUE(first);
    // Subscribed after the first registration, so only the repeated one could be reported as a
    // change.
    auto changes = registry->subscribe_registry_changes();
    const auto written = std::filesystem::last_write_time(files().registry_file);
    const auto again = registry->register_device(device(1));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_FALSE(*changes.has_changed());
    // An unchanged time stamp shows that the repeated call did not rewrite the file.
    EXPECT_EQ(std::filesystem::last_write_time(files().registry_file), written);
}

TEST_F(DeviceRegistryTest, ReplacementOfAConfirmedDeviceWaitsInThePendingFile) {
    auto registry = load();
    const auto original = device(1);
    ASSERT_TRUE(registry->register_device(original));
    ASSERT_TRUE(
        registry->confirm_device(original.client_identity, original.pairing_id, original.confirmation_request_id));
    // Same identity as the original, but pairing bytes of 0x21 instead of 1, which makes it a new
    // pairing of a known device.
    const auto replacement = device(1, 0x21);
    ASSERT_TRUE(registry->register_device(replacement));

    auto confirmed_original = original;
    confirmed_original.confirmed = true;
    // The confirmed original stays in the registry file while the replacement waits, so a
    // replacement that is never confirmed does not cost the device its place.
    EXPECT_EQ(decode_with_flatc(files().registry_file).second,
              std::vector<FileDevice>{file_device(confirmed_original)});
    EXPECT_EQ(decode_with_flatc(files().pending_file).second, std::vector<FileDevice>{file_device(replacement)});
    // Lookup and the report view already show the replacement, while the allowed list still holds
    // the identity through the confirmed original.
    EXPECT_EQ(registry->lookup_device(original.client_identity), replacement);
    EXPECT_EQ(*registry->registry_report_view().devices, std::vector<DeviceRecord>{replacement});
    EXPECT_EQ(*registry->allowed_identities().identities, std::vector<std::string>{original.client_identity});

    // A confirmation under another request changes nothing.
    const auto revision = registry->registry_revision();
    auto wrong = replacement.confirmation_request_id;
    // Flips the lowest bit of the last byte, 133 to 132. A near match must fail just like a wholly
    // different id.
    wrong[15] ^= 1;
    auto refused = registry->confirm_device(replacement.client_identity, replacement.pairing_id, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()),
              "security validation failed: device confirmation does not match the pending registration");
    EXPECT_EQ(registry->registry_revision(), revision);
    EXPECT_EQ(registry->lookup_device(original.client_identity), replacement);

    auto confirmed = registry->confirm_device(replacement.client_identity, replacement.pairing_id,
                                              replacement.confirmation_request_id);
    ASSERT_TRUE(confirmed);
    // Moving the replacement into the registry file and clearing the pending file count as one
    // change, not two.
    EXPECT_EQ(*confirmed, revision + 1);
    auto confirmed_replacement = replacement;
    confirmed_replacement.confirmed = true;
    EXPECT_EQ(registry->lookup_device(original.client_identity), confirmed_replacement);
    EXPECT_EQ(decode_with_flatc(files().registry_file).second,
              std::vector<FileDevice>{file_device(confirmed_replacement)});
    // The pending file is not deleted: it still decodes as a device set, with no entries.
    EXPECT_TRUE(decode_with_flatc(files().pending_file).second.empty());
    EXPECT_FALSE(registry->registry_report_view().awaiting_report);

    // Confirmed with no replacement waiting: the current revision.
    EXPECT_EQ(registry->confirm_device(replacement.client_identity, replacement.pairing_id,
                                       replacement.confirmation_request_id),
              revision + 1);
    // The ids are valid ones, but no device with this identity was registered, so the error
    // differs from that of a mismatched request.
    auto unknown =
        registry->confirm_device(identity_text_of_seed(9), replacement.pairing_id, replacement.confirmation_request_id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(error_text(unknown.error()), "service state error: pending Korvane device disappeared");
}

TEST_F(DeviceRegistryTest, RemovalAndWithdrawalKeepOnlyWhatTheyShould) {
    auto registry = load();
    const auto kept = device(1);
    ASSERT_TRUE(registry->register_device(kept));
    ASSERT_TRUE(registry->confirm_device(kept.client_identity, kept.pairing_id, kept.confirmation_request_id));
    // From here device 1 has two records: the confirmed original and a replacement that waits.
    ASSERT_TRUE(registry->register_device(device(1, 0x31)));  // pending replacement
    ASSERT_TRUE(registry->register_device(device(2)));        // unconfirmed
    ASSERT_TRUE(registry->register_device(device(3)));

    // Removal needs the pairing id as well as the identity. Device 3 with the pairing id of device
    // 4 is left in place and the call returns false, so a removal meant for an older pairing
    // cannot delete a newer one.
    EXPECT_EQ(registry->remove_device(identity_text_of_seed(3), device(4).pairing_id), false);
    EXPECT_EQ(registry->remove_device(identity_text_of_seed(3), device(3).pairing_id), true);
    EXPECT_FALSE(registry->lookup_device(identity_text_of_seed(3)));

    // Drops device 2 and the waiting replacement of device 1. The confirmed original of device 1
    // stays and is shown in the report view again.
    EXPECT_EQ(registry->withdraw_unconfirmed_devices(), true);
    auto confirmed = kept;
    confirmed.confirmed = true;
    EXPECT_EQ(*registry->registry_report_view().devices, std::vector<DeviceRecord>{confirmed});
    // Nothing unconfirmed is left, so the second call reports that it changed nothing.
    EXPECT_EQ(registry->withdraw_unconfirmed_devices(), false);
    EXPECT_TRUE(decode_with_flatc(files().pending_file).second.empty());
    EXPECT_EQ(decode_with_flatc(files().registry_file).second, std::vector<FileDevice>{file_device(confirmed)});
}

TEST_F(DeviceRegistryTest, HostileFilesAreRefusedWithTheirText) {
    // The files are written here directly, and an ofstream does not create missing folders.
    std::filesystem::create_directories(files().registry_file.parent_path());
    const auto write = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // A valid file of another host, then damaged copies of it.
    {
        // Seed 251 gives a host other than host_, so the registry itself writes a well-formed file
        // that names the wrong host.
        auto other = HomeDeviceRegistry::load(identity_text_of_seed(251), files());
        ASSERT_TRUE(other);
        ASSERT_TRUE((*other)->register_device(device(1)));
    }
    const auto foreign = file_bytes(files().registry_file);
    auto truncated = foreign;
    truncated.resize(truncated.size() / 2);
    auto wrong_identifier = foreign;
    // Byte 4 is the first character of the FlatBuffers file identifier; the rest of the buffer
    // stays intact.
    wrong_identifier[4] = 'X';
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string text;
    } rows[] = {
        {foreign, "security validation failed: Korvane device registry belongs to another host"},
        {truncated, "security validation failed: Korvane device registry is invalid"},
        {wrong_identifier, "security validation failed: Korvane device registry is invalid"},
        {std::vector<std::uint8_t>(70'000, 0), "security validation failed: Korvane device registry is invalid"},
        {{}, "security validation failed: Korvane device registry is invalid"},
    };
    for (const auto& row : rows) {
        // The last row writes an empty file. That is refused, unlike a missing file, from which
        // the other tests load a new registry.
        write(files().registry_file, row.bytes);
        auto loaded = HomeDeviceRegistry::load(host_, files());
        ASSERT_FALSE(loaded) << row.text;
        EXPECT_EQ(error_text(loaded.error()), row.text);
    }
    // With the registry file gone, only the pending file can cause the refusal, and it has its own
    // error text.
    std::filesystem::remove(files().registry_file);
    write(files().pending_file, truncated);
    auto loaded = HomeDeviceRegistry::load(host_, files());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(error_text(loaded.error()),
              "security validation failed: Korvane pending device replacements are invalid");
}

// A writer killed after the registry's rename and before the pending file's:
// the next load does not keep the replacement that the registry already
// holds confirmed.
TEST_F(DeviceRegistryTest, WriterKilledBetweenTheRenamesLeavesALoadableRegistry) {
    const auto original = device(1);
    const auto replacement = device(1, 0x41);
    {
        // The inner scope ends this registry before the fork, so the child works from the files
        // alone.
        auto registry = load();
        ASSERT_TRUE(registry->register_device(original));
        ASSERT_TRUE(
            registry->confirm_device(original.client_identity, original.pairing_id, original.confirmation_request_id));
        ASSERT_TRUE(registry->register_device(replacement));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child loads its own registry and sets a hook that kills the process between the two
        // renames. SIGKILL cannot be caught, so no cleanup code runs, much as in a sudden crash.
        auto registry = HomeDeviceRegistry::load(host_, files());
        // _exit skips destructors and exit handlers, so the child does not delete the temporary
        // folder that the parent still uses. Code 2 means that the load failed, code 3 that
        // confirm_device returned without the kill.
        if (!registry) ::_exit(2);
        (*registry)->set_between_renames([] { ::raise(SIGKILL); });
        (void)(*registry)->confirm_device(replacement.client_identity, replacement.pairing_id,
                                          replacement.confirmation_request_id);
        ::_exit(3);
    }
    int status = 0;
    // The files may be read only after the child has ended.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit with 2 or 3 fails here, so the checks below run only if the kill really
    // happened inside confirm_device.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto confirmed_replacement = replacement;
    confirmed_replacement.confirmed = true;
    // The state on disk after the kill: the registry file already holds the replacement as
    // confirmed, and the pending file still lists it as waiting.
    EXPECT_EQ(decode_with_flatc(files().registry_file).second,
              std::vector<FileDevice>{file_device(confirmed_replacement)});
    EXPECT_EQ(decode_with_flatc(files().pending_file).second, std::vector<FileDevice>{file_device(replacement)});

    auto reloaded = load();
    EXPECT_EQ(reloaded->lookup_device(original.client_identity), confirmed_replacement);
    EXPECT_EQ(*reloaded->allowed_identities().identities, std::vector<std::string>{original.client_identity});
    // If the load had kept the leftover entry as a waiting replacement, the device would appear
    // unconfirmed again.
    EXPECT_FALSE(reloaded->registry_report_view().awaiting_report);
}

// A full file system: the change fails, and revision, views, files and
// receivers stay as they were.
TEST_F(DeviceRegistryTest, FailedWriteOnAFullFileSystemChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // This is the folder that files() points into, so the registry writes to the small tmpfs.
    const auto mount_point = folder_.path() / "state";
    std::filesystem::create_directories(mount_point);
    ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    // Unmounts on each way out of the test, including a failed ASSERT. It runs before the fixture
    // is destroyed, so the temporary folder is no longer covered by the mount when folder_ goes.
    // MNT_DETACH also works while files there are still open.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    auto registry = load();
    // Registered while there is still room, so there is an existing file and revision that the
    // failed write must leave alone.
    ASSERT_TRUE(registry->register_device(device(1)));
    const auto revision = registry->registry_revision();
    const auto before = file_bytes(files().registry_file);
    const auto view = registry->registry_report_view().devices;
    auto changes = registry->subscribe_registry_changes();

    {
        // The inner scope closes the filler before the registry tries to write.
        std::ofstream filler(mount_point / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        // The flush after each block matters: without it the stream could buffer the data and
        // report the full file system late.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    auto failed = registry->register_device(device(2));
    ASSERT_FALSE(failed);
    // Only the part that names the registry is checked, not the whole text.
    EXPECT_NE(error_text(failed.error()).find("Korvane device registry"), std::string::npos)
        << error_text(failed.error());
    EXPECT_EQ(registry->registry_revision(), revision);
    EXPECT_EQ(registry->registry_report_view().devices, view);
    EXPECT_FALSE(*changes.has_changed());
    EXPECT_FALSE(registry->lookup_device(identity_text_of_seed(2)));
    EXPECT_EQ(file_bytes(files().registry_file), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mount_point))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison.
    std::ranges::sort(names);
    // The exact list also shows that the failed write left no temporary file behind.
    EXPECT_EQ(names, (std::vector<std::string>{"devices.fb", "filler"}));

    std::filesystem::remove(mount_point / "filler");
    // With space free again the same registration succeeds and gets the next revision, so the
    // failed attempt used up no number and did not block later writes.
    EXPECT_EQ(registry->register_device(device(2)), revision + 1);
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
