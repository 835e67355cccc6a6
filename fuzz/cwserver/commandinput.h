// One fuzz input for the command window server: a run of commands written
// into the window without the named mutex and handed to the server's
// handler in this process, while its notification thread tells the
// registered sessions of every coming and going.
//
// An input is a sequence of steps: the command code (one byte), flags (one
// byte: bits 0-2 pick one of the sessions this input registered for the
// record's first word, bit 3 keeps the input's own first word, bit 4 keeps
// a registration's own event name), the record's length (two bytes, little
// endian) and that many bytes of record. Sessions left at the end leave.
#pragma once

#include "cw_skipper.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cwfuzz {

inline constexpr uint8_t kKeepFirstWord = 0x08;
inline constexpr uint8_t kKeepEventName = 0x10;
inline constexpr size_t kSessions = 8;

class CommandInput {
public:
    explicit CommandInput(cwtest::Skipper& skipper) : skipper_(skipper) {}

    void Run(const uint8_t* data, size_t size) {
        size_t at = 0;
        while (at + 4 <= size) {
            const uint8_t command = data[at];
            const uint8_t flags = data[at + 1];
            size_t length = size_t(data[at + 2]) | size_t(data[at + 3]) << 8;
            at += 4;
            length = std::min({length, size - at, size_t(CW_PAYLOAD_SIZE)});
            Step(command, flags, data + at, length);
            at += length;
        }
        for (AgentHandle h : sessions_)
            Leave(h);
        sessions_.clear();
    }

private:
    // A leave the server did not run (it was busy calling sessions back) is
    // sent again.
    void Leave(AgentHandle h) {
        AgentRequest leave{h};
        skipper_.RunUntilLetIn(CW_DISCONNECT_AGENT, &leave, sizeof leave);
    }


    void Step(uint8_t command, uint8_t flags, const uint8_t* bytes, size_t length) {
        std::vector<uint8_t> record(CW_PAYLOAD_SIZE, 0);
        std::memcpy(record.data(), bytes, length);
        if (!(flags & kKeepFirstWord) && !sessions_.empty()) {
            const AgentHandle h = sessions_[(flags & 7u) % sessions_.size()];
            std::memcpy(record.data(), &h, sizeof h);
        }
        auto& connect = *reinterpret_cast<ConnectAgentRequest*>(record.data());
        if (command == CW_CONNECT_AGENT && !(flags & kKeepEventName))
            SetPrivateEventName(connect, skipper_.eventName());
        uint32_t result = 0;
        if (!skipper_.Run(command, record.data(), CW_PAYLOAD_SIZE, 0, 0, &result))
            return;
        if (command == CW_CONNECT_AGENT && result == 1) {
            if (sessions_.size() < kSessions)
                sessions_.push_back(connect.agent);
            else
                Leave(connect.agent);   // no more than the flags can name
        }
        if (command == CW_DISCONNECT_AGENT && result == 1) {
            AgentHandle gone = 0;
            std::memcpy(&gone, record.data(), sizeof gone);
            std::erase(sessions_, gone);
        }
    }

    cwtest::Skipper& skipper_;
    std::vector<AgentHandle> sessions_;
};

}  // namespace cwfuzz
