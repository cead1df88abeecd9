#pragma once

// The fixed part of NTLM messages and the names in their payload. Only the
// structure is checked; whether a login is valid is the domain controller's call.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ntlm {

enum message_type : std::uint32_t {
    none = 0,         // no NTLM message
    negotiate = 1,    // type 1, client to server
    challenge = 2,    // type 2, server to client
    authenticate = 3, // type 3, client to server
};

inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x00001000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x00002000;
inline constexpr std::uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;

struct NTLM_HEADER {
    std::uint8_t signature[8];
    std::uint32_t message_type;
};

struct NAME_FIELDS {
    std::uint16_t length;
    std::uint16_t max_length; // kept, never checked
    std::uint32_t offset;     // from the first byte of the message
};

struct NEGOTIATE_MESSAGE {
    NTLM_HEADER header;
    std::uint32_t negotiate_flags;
    NAME_FIELDS domain_name;
    NAME_FIELDS workstation;
    std::uint32_t version;
};

struct AUTHENTICATE_MESSAGE {
    NTLM_HEADER header;
    NAME_FIELDS lmcr;
    NAME_FIELDS ntcr;
    NAME_FIELDS domain_name;
    NAME_FIELDS user_name;
    NAME_FIELDS workstation;
    NAME_FIELDS session_key;
    std::uint32_t negotiate_flags;
    std::uint32_t version;
};

class parse_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The names of the set flag bits, lowest bit first.
std::vector<std::string> dump_negotiate_flags(std::uint32_t flags);

class parser {
public:
    using bytes = std::vector<std::uint8_t>;

    static message_type determine_type(const bytes& message);
    // OEM names, byte for byte; a text whose flag is clear is left as given.
    static void parse_type1(const bytes& message, NEGOTIATE_MESSAGE& out, std::string& domain,
                            std::string& workstation);
    // Reads nothing: nothing in the helper needs a challenge taken apart.
    static void parse_type2(const bytes& message, NEGOTIATE_MESSAGE& out);
    // Unicode names come out in UTF-8; the names of an OEM message as their bytes.
    static void parse_type3(const bytes& message, AUTHENTICATE_MESSAGE& out, std::string& domain,
                            std::string& workstation, std::string& user);
};

} // namespace ntlm
