/*
 * Reads names, questions and records from a DNS message in order, moving one offset forward past
 * each item. All names go through one walker, which follows compression pointers, marks every
 * place where a name step starts and remembers where recent pointers led. Those marks last as long
 * as the reader, so a later name can point only into names already walked; items must therefore be
 * read from the front without gaps. Records also have their data checked by type, which walks the
 * names inside and marks them too. After a failed read the offset may stand inside an item, so
 * callers stop there.
 */
#include "mesh_vpn/dns/dns_reader.hpp"

#include <algorithm>

namespace korvane::mesh_vpn::dns {

namespace {

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Other bytes, non-ASCII ones too, stay as they
// are.
constexpr std::uint8_t lowered(std::uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c | 0x20) : c;
}

}  // namespace

DnsReader::DnsReader(std::span<const std::uint8_t> message) noexcept
    : message_(message.size() <= kMaxDnsMessageBytes ? message : std::span<const std::uint8_t>{}) {
    // One mark bit per message byte, rounded up to whole words: 100 bytes need 2 words. Bits
    // beyond the message are never consulted.
    std::fill_n(label_starts_.begin(), (message_.size() + 63) / 64, std::uint64_t{0});
}

// A step revisited within one name can only be part of a loop, which the
// step limit ends, so no list of visited offsets is kept. Both limits only
// grow along a name, so a name that follows a pointer to a known target
// passes exactly when its length and steps so far plus the target's stay
// within them.
std::size_t DnsReader::name_at_offset(DnsName* out) noexcept {
    const std::size_t size = message_.size();
    std::size_t at = offset_;
    std::size_t resume = 0;
    bool followed_pointer = false;
    std::size_t length = 0;
    std::size_t steps = 0;
    // The first pointer's target, and the length and steps on arriving there.
    std::size_t target_at = 0;
    std::size_t length_at_target = 0;
    std::size_t steps_at_target = 0;
    for (;;) {
        // 0 can stand for failure because a valid name, even the root, is at least 1 byte long.
        if (at >= size) return 0;
        ++steps;
        // Labels, pointers and the closing zero are all marked, so each of them may be a later
        // pointer's target.
        mark(at);
        const std::uint8_t b = message_[at];
        if (b == 0) {
            if (out != nullptr) {
                // The label check below keeps `length` under kMaxDnsNameBytes, which leaves room
                // for this closing zero.
                out->bytes_[length] = 0;
                out->length_ = static_cast<std::uint8_t>(length + 1);
            }
            // After a pointer, reading goes on behind the first pointer's two bytes and not where
            // the target name ended.
            offset_ = followed_pointer ? resume : at + 1;
            if (followed_pointer) {
                // Stores what the target adds, without its closing zero. For "www" and a pointer
                // to example.com, length and steps on arrival are 4 and 2, at the end 16 and 5, so
                // 12 and 2 are kept. The zero's step is left out because the step limit is never
                // tested on it. Another target in the same slot replaces the entry, which only
                // costs a new walk.
                known_targets_[target_at % kKnownTargets] = {static_cast<std::uint16_t>(target_at),
                                                             static_cast<std::uint8_t>(length - length_at_target),
                                                             static_cast<std::uint8_t>(steps - 1 - steps_at_target)};
            }
            return length + 1;
        }
        switch (b >> 6) {
            case 0:
                // The label must lie inside the message, and the name must still have room for its
                // closing zero.
                if (at + 1 + b > size || length + b + 1 >= kMaxDnsNameBytes) return 0;
                if (out != nullptr) {
                    out->bytes_[length] = b;
                    std::transform(message_.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                   message_.begin() + static_cast<std::ptrdiff_t>(at + 1 + b),
                                   out->bytes_.begin() + static_cast<std::ptrdiff_t>(length + 1), lowered);
                }
                length += b + 1;
                at += b + 1;
                break;
            case 3: {
                if (at + 1 >= size) return 0;
                // The low 6 bits of the first byte and all of the second form the offset: C0 0C
                // points to byte 12.
                const std::size_t target = (std::size_t{b & 0x3Fu} << 8) | message_[at + 1];
                // Pointers go strictly backwards and only to a marked step, so one into the middle
                // of a label or into plain record data is refused.
                if (target >= at || !marked(target)) return 0;
                if (!followed_pointer) {
                    resume = at + 2;
                    followed_pointer = true;
                    // The shortcut serves skipping only; a caller that wants the name needs its
                    // bytes copied from the target.
                    if (out == nullptr) {
                        const KnownTarget& known = known_targets_[target % kKnownTargets];
                        if (known.steps != kNoTarget && known.offset == target) {
                            // The same limits a full walk would apply. With 4 bytes before the
                            // pointer and a known target of 12, the result is 4 + 12 + 1 = 17.
                            if (length + known.length >= kMaxDnsNameBytes || steps + known.steps > kMaxDnsNameSteps) {
                                return 0;
                            }
                            offset_ = resume;
                            return length + known.length + 1;
                        }
                    }
                    target_at = target;
                    length_at_target = length;
                    steps_at_target = steps;
                }
                at = target;
                break;
            }
            // Top bits 01 and 10 are neither a label nor a pointer.
            default: return 0;
        }
        if (steps > kMaxDnsNameSteps) return 0;
    }
}

bool DnsReader::read_name(DnsName& out) noexcept {
    return name_at_offset(&out) != 0;
}

bool DnsReader::skip_name() noexcept {
    return name_at_offset(nullptr) != 0;
}

bool DnsReader::read_question(DnsQuestion& out) noexcept {
    // The name has already moved the offset when the 4 bytes of type and class turn out to be
    // missing.
    if (!read_name(out.name) || offset_ + 4 > message_.size()) return false;
    out.qtype = read_u16(message_, offset_);
    out.qclass = read_u16(message_, offset_ + 2);
    offset_ += 4;
    return true;
}

bool DnsReader::skip_question() noexcept {
    if (!skip_name() || offset_ + 4 > message_.size()) return false;
    offset_ += 4;
    return true;
}

bool DnsReader::read_record(DnsRecord& out) noexcept {
    // Without an owner to fill, the name is walked but not copied, which lets the known-target
    // shortcut apply.
    return record(out, nullptr);
}

bool DnsReader::read_record(DnsRecord& out, DnsName& owner) noexcept {
    return record(out, &owner);
}

bool DnsReader::record(DnsRecord& out, DnsName* owner) noexcept {
    const std::size_t owner_length = name_at_offset(owner);
    // The fixed part after the owner: type at 0, class at 2, TTL at 4, data length at 8, data from
    // 10.
    if (owner_length == 0 || offset_ + 10 > message_.size()) return false;
    out.type = read_u16(message_, offset_);
    out.class_offset = offset_ + 2;
    out.record_class = read_u16(message_, offset_ + 2);
    out.ttl = read_u32(message_, offset_ + 4);
    out.data_begin = offset_ + 10;
    out.data_end = out.data_begin + read_u16(message_, offset_ + 8);
    out.owner_is_root = owner_length == 1;
    // The end is tested first, because the type rules read bytes up to `data_end` without checking
    // the message size again.
    if (out.data_end > message_.size() || !data_follows_rule(out.type, out.data_begin, out.data_end)) return false;
    // Needed even after a good check: the rules move the offset while they walk names, and rules
    // without names leave it before the data.
    offset_ = out.data_end;
    return true;
}

// Only the part of the name written in place must end by `end`; a pointer in it may lead to
// earlier parts of the message. On success the offset stands just behind the name, where the rules
// below go on.
bool DnsReader::name_within(std::size_t at, std::size_t end) noexcept {
    offset_ = at;
    return skip_name() && offset_ <= end;
}

bool DnsReader::data_follows_rule(std::uint16_t type, std::size_t begin, std::size_t end) noexcept {
    const std::size_t length = end - begin;
    switch (type) {
        case kDnsTypeA: return length == 4;
        case kDnsTypeAaaa: return length == 16;
        case kDnsTypeNs:
        case kDnsTypeCname:
        case kDnsTypePtr:
        case kDnsTypeDname: return name_within(begin, end) && offset_ == end;
        case kDnsTypeMx: return length >= 2 && name_within(begin + 2, end) && offset_ == end;
        case kDnsTypeSrv: return length >= 6 && name_within(begin + 6, end) && offset_ == end;
        // Two names, then five 32-bit numbers. The left-to-right order of && matters: the second
        // name starts at the offset the first one left.
        case kDnsTypeSoa: return name_within(begin, end) && name_within(offset_, end) && end - offset_ == 20;
        case kDnsTypeTxt: {
            std::size_t at = begin;
            // Each string is a length byte and that many bytes. A length of 5 with 3 bytes left
            // lands beyond `end`, so the loop stops and the comparison fails.
            while (at < end)
                at += 1 + std::size_t{message_[at]};
            return at == end;
        }
        case kDnsTypeOpt: {
            std::size_t at = begin;
            while (at < end) {
                if (end - at < 4) return false;
                // Option code and length take 4 bytes, then the option's data; an overlong option
                // again lands beyond `end`.
                at += 4 + std::size_t{read_u16(message_, at + 2)};
            }
            return at == end;
        }
        // 18 fixed bytes, the signer's name, then a signature of at least one byte.
        case kDnsTypeRrsig: return length > 18 && name_within(begin + 18, end) && offset_ < end;
        case kDnsTypeNsec: {
            if (!name_within(begin, end)) return false;
            std::size_t at = offset_;
            // Starts below 0 so that window 0 can come first. Windows must rise strictly, which
            // also rules out repeats; 32 bitmap bytes cover the 256 types of a window.
            int previous_window = -1;
            while (at < end) {
                if (end - at < 2) return false;
                const int window = message_[at];
                const std::size_t bitmap = message_[at + 1];
                if (window <= previous_window || bitmap < 1 || bitmap > 32) return false;
                previous_window = window;
                at += 2 + bitmap;
            }
            return at == end;
        }
        case kDnsTypeSvcb:
        case kDnsTypeHttps: {
            if (length < 2 || !name_within(begin + 2, end)) return false;
            std::size_t at = offset_;
            // Wide enough for -1 and for each 16-bit key. Keys must rise strictly, so 1, 4 passes
            // while 4, 1 and 4, 4 are refused.
            long previous_key = -1;
            while (at < end) {
                if (end - at < 4) return false;
                const long key = read_u16(message_, at);
                if (key <= previous_key) return false;
                previous_key = key;
                at += 4 + std::size_t{read_u16(message_, at + 2)};
            }
            return at == end;
        }
        // Data of other types is bounded by its length only. Names inside it are not walked or
        // marked, so a later pointer to them is refused.
        default: return true;
    }
}

}  // namespace korvane::mesh_vpn::dns
