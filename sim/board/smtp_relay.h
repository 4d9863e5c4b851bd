// The board's built-in mail relay: a strict SMTP server on the simulated network,
// reached by the WiFly module's TCP client. Deterministic; every reply leaves a few
// milliseconds of virtual time after the line it answers.
//
// Dialogue: "220" greeting; EHLO <domain> (bare EHLO: 501) lists 8BITMIME and AUTH
// LOGIN; HELO is accepted but AUTH then wants EHLO first (503); AUTH LOGIN asks
// "334 VXNlcm5hbWU6" and "334 UGFzc3dvcmQ6" (or takes the user as an initial response)
// and checks both against the login (535 on a mismatch); other mechanisms get 504.
// MAIL FROM:<...> and RCPT TO:<...> need the angle brackets (501) and a login first
// (530); MAIL takes BODY=7BIT or BODY=8BITMIME (555 for other parameters, and for
// BODY=8BITMIME when 8BITMIME is not offered); DATA answers 354 and collects until
// CRLF.CRLF, removing the dot-stuffing; a message with 8-bit bytes that MAIL did not
// declare BODY=8BITMIME is refused (554, RFC 6152); QUIT: 221 and close. Command words
// are case-insensitive. The condition in force when a connection opens holds for that
// whole connection.
// Pipelining is refused as Postfix does: a byte that arrives while a reply is still
// owed (or before the greeting) gets "554 5.5.0 Error: SMTP protocol
// synchronization" and the connection is closed.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/board/wifly_module.h"
#include "sim/core/events.h"

namespace sim {

struct SmtpMessage {
    uint64_t cycle = 0;  // when the relay accepted it (the "250" after the data)
    std::string from;    // envelope sender, without the brackets
    std::vector<std::string> recipients;
    std::vector<std::pair<std::string, std::string>> headers;  // name, raw value (unfolded)
    std::string subject;  // decoded (RFC 2047 B and Q words), UTF-8
    std::string body;     // the text after the header block, lines ending CR LF; decoded
                          // when Content-Transfer-Encoding is quoted-printable
    bool body_8bitmime = false;  // MAIL FROM declared BODY=8BITMIME
    std::string data;     // everything between DATA and the final dot, un-stuffed
};

class SmtpRelay final : public RelayEndpoint {
public:
    enum class Condition {
        Accept,            // the default
        RefuseLogin,       // 535 to every login
        RefuseRecipient,   // 550 to every RCPT TO
        Unreachable,       // connects are refused: the module says "Connect FAILED"
        Slow,              // every reply comes after slow_delay()
        RefuseHello,       // 554 to EHLO and HELO
        RefuseSender,      // 553 to every MAIL FROM
        RefuseData,        // 554 to DATA
        RefuseMessage,     // 554 after the message's final "."
        DeferMessage,      // 451 after the message's final "."
        DropConnection,    // closes the connection, without a reply, at the first RCPT TO
        SilentAfterData,   // DATA and everything after it get no reply at all
        NoAuth,            // EHLO offers no AUTH; mail needs no login
        AuthWithoutLogin,  // EHLO offers AUTH PLAIN CRAM-MD5 only; mail needs a login
        No8BitMime,        // EHLO offers no 8BITMIME
    };

    struct Login {
        std::string user_b64;
        std::string password_b64;
    };

    // Defaults: the build settings' relay host, port and login.
    SmtpRelay();
    ~SmtpRelay() override;
    SmtpRelay(const SmtpRelay&) = delete;
    SmtpRelay& operator=(const SmtpRelay&) = delete;

    void set_condition(Condition condition) { condition_ = condition; }
    Condition condition() const { return condition_; }
    void set_slow_delay(uint64_t cycles) { slow_delay_ = cycles; }
    uint64_t slow_delay() const { return slow_delay_; }
    void set_reply_delay(uint64_t cycles) { reply_delay_ = cycles; }
    void set_login(const Login& login) { login_ = login; }
    // The name the network's name service knows the relay by, and its port.
    void set_address(std::string host_name, uint16_t port);
    const std::string& host_name() const { return host_name_; }
    uint16_t port() const { return port_; }

    const std::vector<SmtpMessage>& messages() const { return messages_; }
    bool connection_open() const { return link_ != nullptr; }
    // Replies sent on the current or last connection, in order (for tests).
    const std::vector<std::string>& replies() const { return replies_; }

    static constexpr const char* kAddress = "192.168.1.20";
    static constexpr uint64_t kGreetingDelay = 5'000'000;  // 50 ms: the relay's banner
    static constexpr uint64_t kReplyDelay = 300'000;       // 3 ms per reply
    static constexpr uint64_t kQueueDelay = 1'000'000;     // 10 ms to take a message

    // RelayEndpoint
    std::string resolve(std::string_view name) override;
    bool connect(std::string_view address, uint16_t port, RelayLink& link) override;
    void send(std::string_view bytes) override;
    void close() override;

private:
    enum class Auth { None, WantUser, WantPassword, Done };

    void reply(std::string text, uint64_t delay, bool close_after = false, std::function<void()> on_sent = {});
    void command(const std::string& line);
    void mail(std::string_view args);
    std::string ehlo_reply() const;
    bool logged_in() const;
    // Closes the connection after `delay` without a reply.
    void drop_later(uint64_t delay);
    void auth_line(const std::string& line);
    void data_line(const std::string& line);
    void accept_message();
    void reset_transaction();
    void end_session();

    std::string host_name_;
    uint16_t port_;
    Login login_;
    Condition condition_ = Condition::Accept;
    Condition session_condition_ = Condition::Accept;  // latched when the connection opened
    uint64_t slow_delay_ = 400'000'000;  // 4 s
    uint64_t reply_delay_ = kReplyDelay;

    RelayLink* link_ = nullptr;
    EventId pending_reply_ = 0;  // a reply owed and not sent yet
    bool closing_ = false;       // a final reply is on its way, then the close
    bool ehlo_ = false;
    bool helo_ = false;
    Auth auth_ = Auth::None;
    std::string auth_user_;
    bool mail_ = false;
    bool silent_ = false;        // no more replies on this connection
    bool in_data_ = false;
    std::string line_;
    SmtpMessage current_;
    unsigned queue_id_ = 0;

    std::vector<SmtpMessage> messages_;
    std::vector<std::string> replies_;
};

namespace smtp {

// The board's built-in relay (the module's endpoint unless a test changes it).
SmtpRelay& relay();

// Base64 as SMTP uses it (RFC 4648 alphabet, padding optional); false on a bad character.
bool base64_decode(std::string_view text, std::string& out);
std::string base64_encode(std::string_view bytes);
// Quoted-printable text (RFC 2045) decoded: "=XX" octets, soft line breaks removed.
std::string decode_quoted_printable(std::string_view text);
// A header value with RFC 2047 encoded words (B or Q; UTF-8, US-ASCII or ISO-8859-1)
// decoded to UTF-8; words in other charsets keep their bytes.
std::string decode_header_words(std::string_view value);

}  // namespace smtp

}  // namespace sim
