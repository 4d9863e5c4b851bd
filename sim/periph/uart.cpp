/*
 * Models four UARTs one character at a time on the virtual clock. Bytes written by firmware pass
 * through the transmit FIFO and a shift register, and reach the monitor and the peer one character
 * time later. Bytes from a device wait in inbound_ and move one per character time into the
 * receive FIFO, where firmware reads them. Interrupts are not latched as such: a change to the
 * state behind them is followed by update_irq, which derives the line again from identity(). While
 * its PCONP bit is clear a UART ignores register access, but the wire side keeps running.
 */
#include "sim/periph/uart.h"

#include <math.h>
#include <stdint.h>

#include <deque>
#include <string_view>

#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/cpu.h"
#include "sim/core/events.h"
#include "sim/core/registers.h"
#include "sim/core/reset.h"
#include "sim/periph/fifo.h"
#include "sim/periph/serial_peer.h"
#include "sim/periph/system_control.h"

namespace sim::uart {
namespace {

// Register offsets.
constexpr uint32_t kRbrThrDll = 0x00;
constexpr uint32_t kIerDlm = 0x04;
constexpr uint32_t kIirFcr = 0x08;
constexpr uint32_t kLcr = 0x0C;
constexpr uint32_t kMcr = 0x10;  // UART1
constexpr uint32_t kLsr = 0x14;
constexpr uint32_t kMsr = 0x18;  // UART1
constexpr uint32_t kScr = 0x1C;
constexpr uint32_t kAcr = 0x20;
constexpr uint32_t kIcr = 0x24;  // UART0/2/3
constexpr uint32_t kFdr = 0x28;
constexpr uint32_t kTer = 0x30;
constexpr uint32_t kRs485First = 0x4C;  // UART1: RS485CTRL, RS485ADRMATCH, RS485DLY
constexpr uint32_t kRs485Last = 0x54;

constexpr uint32_t kLcrDlab = 0x80;
constexpr uint32_t kIerRbr = 0x01;
constexpr uint32_t kIerThre = 0x02;
constexpr uint32_t kIerRls = 0x04;
constexpr uint32_t kTerTxen = 0x80;

constexpr uint8_t kLsrRdr = 0x01;
constexpr uint8_t kLsrOe = 0x02;
constexpr uint8_t kLsrErrors = 0x1C;  // PE, FE, BI: they ride with their byte
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kLsrRxfe = 0x80;

// Bit 0 set means that nothing is pending, so the other codes all have it clear.
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirRls = 0x06;
constexpr uint8_t kIirRda = 0x04;
constexpr uint8_t kIirCti = 0x0C;
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirFifosOn = 0xC0;

// Character time-out: four characters of no receive-FIFO activity.
constexpr uint64_t kCtiCharacters = 4;

struct Config {
    uint32_t base;
    int irq;
    int pconp_bit;
    bool modem;  // UART1: MCR, MSR, RS-485 registers, no IrDA
};
// The position in this table is the UART number, which also selects the PCLKSEL field in
// sc::uart_pclk_hz; keep the two in step.
constexpr Config kConfig[4] = {
    {0x4000C000u, 5, 3, false},
    {0x40010000u, 6, 4, true},
    {0x40098000u, 7, 24, false},
    {0x4009C000u, 8, 25, false},
};

struct RxEntry {
    uint8_t byte;
    uint8_t errors;  // PE/FE/BI of this byte, until an LSR read reports them
};

class Uart final : public BusDevice, public SerialLine {
public:
    explicit Uart(int index) : index_(index), config_(kConfig[index]) {}

    // ------------------------------------------------------------ bus side
    uint32_t read(uint32_t offset, unsigned) override
    {
        // Registers answer at their word address; any other byte offset reads 0. Reading RBR, IIR
        // and LSR changes state, so a read here is not a passive look.
        if (!sc::powered(config_.pconp_bit) || (offset & 3u))
            return 0;
        switch (offset) {
        case kRbrThrDll: return (lcr_ & kLcrDlab) ? dll_ : read_rbr();
        case kIerDlm: return (lcr_ & kLcrDlab) ? dlm_ : ier_;
        case kIirFcr: return read_iir();
        case kLcr: return lcr_;
        case kLsr: return read_lsr();
        case kScr: return scr_;
        case kAcr: return acr_;
        case kFdr: return fdr_;
        case kTer: return ter_;
        case kMcr: return config_.modem ? mcr_ : 0;
        case kMsr: return 0;  // no modem lines on the board: CTS, DSR, RI, DCD inactive
        case kIcr: return config_.modem ? 0 : icr_;
        default:
            if (config_.modem && offset >= kRs485First && offset <= kRs485Last)
                return rs485_[(offset - kRs485First) / 4];
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned width) override
    {
        if (!sc::powered(config_.pconp_bit) || (offset & 3u))
            return;
        // Width 4 is left out because shifting a 32-bit value by 32 is undefined.
        if (width < 4)
            value &= (1u << (8 * width)) - 1u;
        switch (offset) {
        case kRbrThrDll:
            if (lcr_ & kLcrDlab)
                dll_ = value & 0xFFu;
            else
                write_thr(static_cast<uint8_t>(value));
            break;
        case kIerDlm:
            if (lcr_ & kLcrDlab)
                dlm_ = value & 0xFFu;
            else
                write_ier(value);
            break;
        case kIirFcr: write_fcr(value); break;
        // New line settings apply from the next character scheduled; an event already under way
        // keeps the time worked out when it was set.
        case kLcr: lcr_ = value & 0xFFu; break;
        case kScr: scr_ = value & 0xFFu; break;
        case kAcr: acr_ = value & 0x7u; break;
        case kFdr: fdr_ = value & 0xFFu; break;
        case kTer:
            // Setting TXEN again sends what piled up in the FIFO. Clearing it lets the byte in the
            // shift register finish and holds back the rest.
            ter_ = value & kTerTxen;
            start_transmitter();
            break;
        case kMcr:
            if (config_.modem)
                mcr_ = value & 0xD3u;
            break;
        case kIcr:
            if (!config_.modem)
                icr_ = value & 0x3Fu;
            break;
        default:
            if (config_.modem && offset >= kRs485First && offset <= kRs485Last)
                rs485_[(offset - kRs485First) / 4] = value & 0xFFu;
            break;
        }
        update_irq();
    }

    // Registers and FIFOs back to their reset values after a reset of the chip. The wire
    // stays as it is: its peer, and what is on its way to the receiver (which takes it in
    // only once the UART is powered again); a byte being sent is cut off.
    void reset()
    {
        // rx_event_ is left out on purpose: the bytes in inbound_ are still on the wire, and that
        // event is what moves them along.
        for (EventId* e : {&tx_event_, &thre_event_, &cti_event_}) {
            cancel(*e);
            *e = 0;
        }
        dll_ = 0x01;
        dlm_ = 0;
        ier_ = 0;
        lcr_ = 0;
        scr_ = 0;
        acr_ = 0;
        icr_ = 0;
        fdr_ = 0x10;
        ter_ = kTerTxen;
        mcr_ = 0;
        for (uint32_t& r : rs485_)
            r = 0;
        fifos_on_ = false;
        trigger_ = 1;
        tx_.clear();
        tsr_ = 0;
        tsr_busy_ = false;
        tx_peak_ = 0;
        thre_pending_ = false;
        rx_.clear();
        last_rbr_ = 0;
        overrun_ = false;
        cti_pending_ = false;
        injected_errors_ = 0;
        update_irq();
    }

    // ------------------------------------------------------------ wire side
    void attach(SerialPeer* peer) override { peer_ = peer; }
    void monitor(LineMonitor* monitor) override { monitor_ = monitor; }

    void send_to_chip(std::string_view bytes) override
    {
        inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
        // With an event pending, byte_received carries on through the queue by itself; a second
        // event would deliver bytes at twice the rate.
        if (!rx_event_ && !inbound_.empty())
            rx_event_ = schedule_in(character_cycles(), [this] { byte_received(); });
    }

    // Includes the byte now on the wire, since a byte leaves inbound_ when its stop bit ends.
    size_t bytes_in_flight() const override { return inbound_.size(); }

    // A second call before the next byte replaces the bits instead of adding to them.
    void inject_line_error(uint8_t lsr_error_bits) override { injected_errors_ = lsr_error_bits & kLsrErrors; }

    // PCLK / (16 x divisor x (1 + DIVADDVAL / MULVAL)) baud, in 100 MHz cycles per
    // character: start bit, data bits, parity, stop bits.
    uint64_t character_cycles() const override { return static_cast<uint64_t>(llround(bits_per_character() * bit_cycles())); }

private:
    double bit_cycles() const
    {
        // At PCLK 25 MHz with divisor 163 and no fraction, a bit takes 100e6 x 16 x 163 / 25e6 =
        // 10432 cycles, about 9586 baud; a ten-bit character takes 104320. Divisor 0 counts as 1,
        // so a character cannot come out as zero cycles long.
        uint32_t divisor = (dlm_ << 8) | dll_;
        if (divisor == 0)
            divisor = 1;
        const uint32_t divadd = fdr_ & 0xFu;
        const uint32_t mul = (fdr_ >> 4) & 0xFu;
        // FDR holds DIVADDVAL in its low four bits and MULVAL above. The reset value 0x10 gives a
        // factor of 1, while 0x21 gives 1 + 1/2 = 1.5.
        const double fraction = (divadd == 0 || mul == 0) ? 1.0 : 1.0 + static_cast<double>(divadd) / mul;
        return static_cast<double>(kCoreHz) * 16.0 * divisor * fraction / sc::uart_pclk_hz(index_);
    }

    double stop_bits() const
    {
        if (!(lcr_ & 0x4u))
            return 1.0;
        // The long stop is one and a half bits with five data bits, two otherwise.
        return (lcr_ & 0x3u) == 0 ? 1.5 : 2.0;
    }

    double bits_per_character() const
    {
        // LCR 0x03 gives 1 + 8 + 0 + 1 = 10 bits, LCR 0x0F gives 1 + 8 + 1 + 2 = 12.
        const double data = 5.0 + (lcr_ & 0x3u);
        const double parity = (lcr_ & 0x8u) ? 1.0 : 0.0;
        return 1.0 + data + parity + stop_bits();
    }

    uint64_t stop_cycles() const { return static_cast<uint64_t>(llround(stop_bits() * bit_cycles())); }

    // With the FIFOs off, THR and RBR hold a single character each, and the trigger counts as 1
    // whatever FCR last stored.
    size_t depth() const { return fifos_on_ ? periph::Fifo<uint8_t>::kDepth : 1; }
    size_t trigger() const { return fifos_on_ ? trigger_ : 1; }

    // ------------------------------------------------------------ transmitter
    void write_thr(uint8_t byte)
    {
        // Must come before start_transmitter, which may empty THR again at once and schedule a new
        // THRE event; cancelling afterwards would lose that one.
        thre_pending_ = false;  // writing THR clears the THRE identity
        cancel(thre_event_);
        thre_event_ = 0;
        tx_.push(byte, depth());  // a byte written into a full FIFO is lost
        if (tx_.size() > tx_peak_)
            tx_peak_ = tx_.size();
        start_transmitter();
    }

    // Moves the next byte into the shift register when it is free.
    void start_transmitter()
    {
        // Safe to call at any time: it does nothing while a byte is being shifted out, nothing is
        // queued or TXEN is clear.
        if (tsr_busy_ || tx_.empty() || !(ter_ & kTerTxen))
            return;
        tsr_ = tx_.pop();
        tsr_busy_ = true;
        tx_event_ = schedule_in(character_cycles(), [this] { byte_sent(); });
        if (tx_.empty())
            thr_emptied();
    }

    // THR became empty. Had it held two characters at once since the last such event,
    // THRE is raised now; otherwise one character time minus the stop bit later.
    void thr_emptied()
    {
        // A lone byte written to an idle UART leaves the peak at 1, so for 8N1 THRE follows after
        // nine of its ten bit times. Two more bytes queued while it is being sent raise the peak
        // to 2, and THRE comes as soon as the last of them moves to the shift register.
        const bool immediate = tx_peak_ >= 2;
        tx_peak_ = 0;
        cancel(thre_event_);
        thre_event_ = 0;
        if (immediate) {
            // No update_irq here: the register write or byte_sent that led here does it on its way
            // out.
            thre_pending_ = true;
            return;
        }
        thre_event_ = schedule_in(character_cycles() - stop_cycles(), [this] {
            thre_event_ = 0;
            thre_pending_ = true;
            update_irq();
        });
    }

    void byte_sent()
    {
        tx_event_ = 0;
        tsr_busy_ = false;
        const uint8_t byte = tsr_;
        if (monitor_)
            monitor_->sent_by_chip(byte);
        if (peer_)
            peer_->on_byte_from_chip(byte);
        // The next byte starts at the very time the last one ended, so queued bytes go out without
        // a gap.
        start_transmitter();
        update_irq();
    }

    // ------------------------------------------------------------ receiver
    void byte_received()
    {
        rx_event_ = 0;
        // inbound_ is not empty here: the event is scheduled while a byte waits, and this method
        // alone removes bytes.
        const uint8_t byte = inbound_.front();
        inbound_.pop_front();
        // The injected bits are used up by this byte even when the UART is unpowered or the FIFO
        // is full, and so never land on a later one.
        const uint8_t errors = injected_errors_;
        injected_errors_ = 0;
        if (monitor_)
            monitor_->received_by_chip(byte);
        // PCONP resets to 0x042887DE, with bits 3 and 4 set and bits 24 and 25 clear: after a
        // reset UART0 and UART1 take bytes in, while UART2 and UART3 drop them, without an
        // overrun, until firmware powers them. The monitor sees the byte either way.
        if (sc::powered(config_.pconp_bit)) {
            if (rx_.push({byte, errors}, depth()))
                rx_activity();
            else
                overrun_ = true;  // the FIFO is kept; the new byte is lost
        }
        if (!inbound_.empty())
            rx_event_ = schedule_in(character_cycles(), [this] { byte_received(); });
        update_irq();
    }

    // A byte entered or left the receive FIFO: the time-out starts again.
    void rx_activity()
    {
        cti_pending_ = false;
        cancel(cti_event_);
        cti_event_ = 0;
        // An empty FIFO has nothing to time out, so the timer stays off until the next byte
        // arrives.
        if (rx_.empty())
            return;
        cti_event_ = schedule_in(kCtiCharacters * character_cycles(), [this] {
            cti_event_ = 0;
            cti_pending_ = true;
            update_irq();
        });
    }

    uint32_t read_rbr()
    {
        // Reading an empty FIFO repeats the last byte and does not restart the time-out.
        if (rx_.empty())
            return last_rbr_;
        // Error bits not yet reported leave with the byte, so firmware has to read LSR before RBR
        // to see them.
        last_rbr_ = rx_.pop().byte;
        rx_activity();
        update_irq();
        return last_rbr_;
    }

    bool errors_in_fifo() const
    {
        for (size_t i = 0; i < rx_.size(); ++i)
            if (rx_.at(i).errors)
                return true;
        return false;
    }

    // Has no side effects; read_lsr does the clearing. An idle UART with empty FIFOs gives 0x60,
    // and 0x20 once a lone byte has moved to the shift register.
    uint8_t lsr() const
    {
        uint8_t v = 0;
        if (!rx_.empty())
            v |= kLsrRdr | (rx_.at(0).errors & kLsrErrors);
        if (overrun_)
            v |= kLsrOe;
        if (tx_.empty())
            v |= kLsrThre;
        if (tx_.empty() && !tsr_busy_)
            v |= kLsrTemt;
        if (errors_in_fifo())
            v |= kLsrRxfe;
        return v;
    }

    // Reading LSR reports and clears OE and the head byte's PE/FE/BI.
    uint32_t read_lsr()
    {
        // Taken before the bits are cleared. One byte with a framing error on an otherwise idle
        // UART reads 0xE9, and 0x61 the next time.
        const uint8_t v = lsr();
        overrun_ = false;
        if (!rx_.empty())
            rx_.front().errors = 0;
        update_irq();
        return v;
    }

    // ------------------------------------------------------------ control
    void write_ier(uint32_t value)
    {
        const uint32_t old = ier_;
        // UART1 keeps two more enable bits than the others, 0x08 and 0x80.
        ier_ = value & (config_.modem ? 0x38Fu : 0x307u);
        // Enabling THRE while THR is already empty raises it at once.
        if ((ier_ & kIerThre) && !(old & kIerThre) && tx_.empty() && !thre_event_)
            thre_pending_ = true;
    }

    void write_fcr(uint32_t value)
    {
        const bool on = value & 0x1u;
        // Noted before the clear, so that a transmit reset reports THR as emptied just when it
        // really held something. The byte in the shift register is sent regardless.
        const bool had_tx = !tx_.empty();
        bool rx_reset = value & 0x2u;
        bool tx_reset = value & 0x4u;
        if (on != fifos_on_)
            rx_reset = tx_reset = true;  // any change of FCR0 clears both FIFOs
        fifos_on_ = on;
        static constexpr size_t kTrigger[4] = {1, 4, 8, 14};
        // Bits 7:6 select the level: FCR 0x81 turns the FIFOs on with a trigger of 8.
        trigger_ = kTrigger[(value >> 6) & 0x3u];
        if (rx_reset) {
            rx_.clear();
            rx_activity();
        }
        if (tx_reset) {
            tx_.clear();
            if (had_tx)
                thr_emptied();
        }
    }

    uint8_t identity() const
    {
        // The order of these tests is the interrupt priority, highest first. With a trigger of 8
        // and ten bytes waiting, RDA shows until three are read; the seven left over raise CTI
        // once four character times pass without activity.
        const bool rls = overrun_ || (!rx_.empty() && rx_.at(0).errors);
        if ((ier_ & kIerRls) && rls)
            return kIirRls;
        if ((ier_ & kIerRbr) && !rx_.empty() && rx_.size() >= trigger())
            return kIirRda;
        if ((ier_ & kIerRbr) && cti_pending_)
            return kIirCti;
        if ((ier_ & kIerThre) && thre_pending_)
            return kIirThre;
        return kIirNone;
    }

    uint32_t read_iir()
    {
        const uint8_t id = identity();
        if (id == kIirThre) {
            // The other causes stay until they are dealt with: LSR read for a line error, RBR read
            // for data or a time-out. The value returned still shows THRE, as id was taken first.
            thre_pending_ = false;  // reading IIR while it shows THRE clears it
            update_irq();
        }
        return id | (fifos_on_ ? kIirFifosOn : 0u);
    }

public:
    bool line() const { return line_; }

private:
    // Works from the current state alone, so an extra call does no harm, while a missing one after
    // a state change leaves the CPU with an old line level.
    void update_irq()
    {
        line_ = identity() != kIirNone;
        cpu::set_irq_line(config_.irq, line_);
    }

    const int index_;
    const Config config_;
    SerialPeer* peer_ = nullptr;
    LineMonitor* monitor_ = nullptr;

    uint32_t dll_ = 0x01;
    uint32_t dlm_ = 0;
    uint32_t ier_ = 0;
    uint32_t lcr_ = 0;
    uint32_t scr_ = 0;
    uint32_t acr_ = 0;
    uint32_t icr_ = 0;
    uint32_t fdr_ = 0x10;
    uint32_t ter_ = kTerTxen;
    uint32_t mcr_ = 0;
    uint32_t rs485_[3] = {};
    bool fifos_on_ = false;
    size_t trigger_ = 1;

    periph::Fifo<uint8_t> tx_;
    uint8_t tsr_ = 0;
    bool tsr_busy_ = false;
    EventId tx_event_ = 0;
    size_t tx_peak_ = 0;  // most characters THR held at once since THRE was last raised
    bool thre_pending_ = false;
    // 0 means no event is pending, which write_ier relies on, as send_to_chip does for rx_event_;
    // the callbacks therefore zero the id when they fire.
    EventId thre_event_ = 0;

    periph::Fifo<RxEntry> rx_;
    uint32_t last_rbr_ = 0;
    bool overrun_ = false;
    bool cti_pending_ = false;
    EventId cti_event_ = 0;
    std::deque<uint8_t> inbound_;
    EventId rx_event_ = 0;
    uint8_t injected_errors_ = 0;
    bool line_ = false;
};

// Event callbacks hold `this` and serial_line hands out references, so these objects stay in place
// for the whole run.
Uart g_uarts[4] = {Uart(0), Uart(1), Uart(2), Uart(3)};

}  // namespace

void install()
{
    for (int i = 0; i < 4; ++i)
        attach(kConfig[i].base, 0x4000, &g_uarts[i]);
    reset::on_reset([](reset::Cause) {
        for (Uart& u : g_uarts)
            u.reset();
    });
}

bool irq_line(int uart) { return uart >= 0 && uart <= 3 && g_uarts[uart].line(); }

}  // namespace sim::uart

namespace sim {

SerialLine& serial_line(int uart)
{
    // The result is a reference, so there is no null to return for a bad index.
    if (uart < 0 || uart > 3)
        fatal("no such UART", static_cast<uint32_t>(uart));
    return uart::g_uarts[uart];
}

}  // namespace sim
