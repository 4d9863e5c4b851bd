// The wire side of a UART: what a device attached to the chip's TXD/RXD sees.
#pragma once

#include <stdint.h>

#include <string_view>

namespace sim {

// A device on a UART line (console terminal, WiFly module).
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // A byte has left the chip: its stop bit ended at the current virtual time.
    virtual void on_byte_from_chip(uint8_t byte) = 0;
};

// Watches a UART's wire without taking part in it (the board's trace).
class LineMonitor {
public:
    virtual ~LineMonitor() = default;
    // A byte left the chip (its stop bit ended) / entered the chip's receiver.
    virtual void sent_by_chip(uint8_t byte) = 0;
    virtual void received_by_chip(uint8_t byte) = 0;
};

// The chip's side of one UART, as devices use it.
class SerialLine {
public:
    virtual ~SerialLine() = default;
    virtual void attach(SerialPeer* peer) = 0;
    virtual void monitor(LineMonitor* monitor) = 0;
    // Queues bytes for the chip's receiver. They go out back to back, one character
    // (ten bit times at the UART's programmed rate) each, after what is queued already;
    // each byte enters the receive FIFO when its stop bit ends.
    virtual void send_to_chip(std::string_view bytes) = 0;
    // Bytes queued by send_to_chip that have not entered the receiver yet.
    virtual size_t bytes_in_flight() const = 0;
    // The next byte that reaches the receiver carries these LSR error bits (PE 0x04, FE 0x08, BI 0x10).
    virtual void inject_line_error(uint8_t lsr_error_bits) = 0;
    // Virtual cycles that one character takes at the programmed rate.
    virtual uint64_t character_cycles() const = 0;
};

// The four UART lines of the board (0..3).
SerialLine& serial_line(int uart);

}  // namespace sim
