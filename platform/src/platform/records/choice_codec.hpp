// Untagged choices over TOML: a std::variant whose alternatives are tried in
// order; the first that reads the value wins. When none does, the error
// names only the choice, not why each form failed.
#pragma once

#include <variant>

#include "platform/records/codec.hpp"

namespace korvane::platform::records {

template <class V>
struct ChoiceTraits;

template <class V>
concept DescribedChoice = requires {
    { ChoiceTraits<V>::name } -> std::convertible_to<std::string_view>;
};

template <class... Forms>
requires DescribedChoice<std::variant<Forms...>>
struct Codec<std::variant<Forms...>> {
    using Choice = std::variant<Forms...>;

    static std::string expecting() { return fmt::format("untagged enum {}", ChoiceTraits<Choice>::name); }

    static ReadResult<Choice> read(const toml::node& node) {
        std::optional<Choice> chosen;
        // Left to right, stopping at the first form that reads.
        (void)((try_form<Forms>(node, chosen)) || ...);
        if (!chosen) return std::unexpected(no_matching_variant(ChoiceTraits<Choice>::name));
        return std::move(*chosen);
    }

    static WriteResult write(const Choice& value) {
        return std::visit([](const auto& form) { return Codec<std::remove_cvref_t<decltype(form)>>::write(form); },
                          value);
    }

private:
    template <class Form>
    static bool try_form(const toml::node& node, std::optional<Choice>& chosen) {
        auto value = Codec<Form>::read(node);
        if (!value) return false;
        chosen.emplace(std::in_place_type<Form>, std::move(*value));
        return true;
    }
};

}  // namespace korvane::platform::records
