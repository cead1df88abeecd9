// Feeds arbitrary bytes to the NTLM parser as a client's messages reach it.
// Besides crashes it checks that type detection and parsing agree and that
// every name comes out as valid UTF-8 for a Unicode message.
#include "hvauth/ntlm.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool valid_utf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const ntlm::parser::bytes message(data, data + size);
    const auto type = ntlm::parser::determine_type(message);
    ntlm::AUTHENTICATE_MESSAGE auth{};
    std::string domain, workstation, user;
    try {
        ntlm::parser::parse_type3(message, auth, domain, workstation, user);
        if (type != ntlm::authenticate)
            std::abort();
        if ((auth.negotiate_flags & ntlm::NTLMSSP_NEGOTIATE_UNICODE) &&
            !(valid_utf8(domain) && valid_utf8(workstation) && valid_utf8(user)))
            std::abort();
        if (!(auth.negotiate_flags & ntlm::NTLMSSP_NEGOTIATE_UNICODE) && user.size() != auth.user_name.length)
            std::abort();
    } catch (const ntlm::parse_error&) {
    }
    ntlm::NEGOTIATE_MESSAGE neg{};
    try {
        ntlm::parser::parse_type1(message, neg, domain, workstation);
        if (type != ntlm::negotiate)
            std::abort();
    } catch (const ntlm::parse_error&) {
    }
    ntlm::dump_negotiate_flags(auth.negotiate_flags);
    return 0;
}
