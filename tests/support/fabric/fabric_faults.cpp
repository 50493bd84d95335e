// Simulated RDMA fabric: faults on the way to one receiver (loss,
// duplicates, reordering), as the test's hook decides per datagram. Held
// datagrams wait in fixed slots of the fabric's state: nothing allocates.

#include "tests/support/fabric/fabric_internal.h"

#include <cstring>

namespace
{

constexpr std::size_t GRH_SIZE = sizeof(ibv_grh);

in_addr device_address(const fabric_qp *qp)
{
    return reinterpret_cast<const fabric_device *>(qp->qp.context)->address;
}

// Takes the first free slot and copies both the request and the frame, because send_one reuses one
// static buffer and the request is the caller's. False means that no slot is free;
// fabric_faults_deliver then delivers the datagram at once.
bool hold(fabric_qp *receiver, const fabric_qp *sender, const unsigned char *frame,
          std::uint32_t length, const ibv_send_wr *wr)
{
    fabric_state &f = fabric();
    for (fabric_held &h : f.held) {
        if (h.receiver != nullptr) {
            continue;
        }
        h.receiver = receiver;
        h.sender = sender;
        h.wr = *wr;
        // A slot's position says nothing of its age, as freed slots are reused: with orders 0 and
        // 1 in slots 0 and 1, freeing slot 0 puts order 2 there, ahead of the older 1.
        h.order = f.held_order++;
        h.length = length;
        std::memcpy(h.frame, frame, GRH_SIZE + length);
        f.held_count++;
        return true;
    }
    return false;
}

// What `sender` sent `receiver` and was held, now that a later datagram on
// the same link arrived.
void release_held(fabric_qp *receiver, const fabric_qp *sender)
{
    fabric_state &f = fabric();
    for (fabric_held &h : f.held) {
        if (h.receiver != receiver || h.sender != sender) {
            continue;
        }
        // Clearing the receiver frees the slot but leaves sender, frame and request in place for
        // the call below, which holds nothing itself.
        h.receiver = nullptr;
        f.held_count--;
        fabric_deliver(receiver, h.sender, h.frame, h.length, &h.wr);
    }
}

} // namespace

void fabric_faults_deliver(fabric_qp *receiver, const fabric_qp *sender, const unsigned char *frame,
                           std::uint32_t length, const ibv_send_wr *wr)
{
    fabric_state &f = fabric();
    fabric_fault_action action = FABRIC_FAULT_DELIVER;
    if (f.fault_fn != nullptr) {
        // The hook runs once for each receiver and sees the payload alone: the 40 header bytes are
        // skipped.
        action = f.fault_fn(f.fault_data, device_address(sender), device_address(receiver),
                            frame + GRH_SIZE, length);
    }
    switch (action) {
    case FABRIC_FAULT_DROP:
        return;
    case FABRIC_FAULT_HOLD:
        if (hold(receiver, sender, frame, length, wr)) {
            return;
        }
        break;
    case FABRIC_FAULT_DUPLICATE:
        // One copy here and a second after the switch, so a duplicate can use up two posted
        // receives.
        fabric_deliver(receiver, sender, frame, length, wr);
        break;
    case FABRIC_FAULT_RELEASE:
        // The new datagram goes first and so overtakes those held: with A held, B arrives before
        // A.
        fabric_deliver(receiver, sender, frame, length, wr);
        release_held(receiver, sender);
        return;
    case FABRIC_FAULT_DELIVER:
        break;
    }
    fabric_deliver(receiver, sender, frame, length, wr);
}

void fabric_fault_set(fabric_fault_fn fn, void *data)
{
    fabric().fault_fn = fn;
    fabric().fault_data = data;
}

int fabric_fault_held()
{
    return fabric().held_count;
}

// Matches by device address, so queue pairs that share a device are not told apart. One datagram
// goes per call, the lowest order first; repeating until false drains the link.
bool fabric_fault_release(in_addr from, in_addr to)
{
    fabric_state &f = fabric();
    fabric_held *oldest = nullptr;
    for (fabric_held &h : f.held) {
        if (h.receiver != nullptr && device_address(h.sender).s_addr == from.s_addr &&
            device_address(h.receiver).s_addr == to.s_addr &&
            (oldest == nullptr || h.order < oldest->order)) {
            oldest = &h;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    fabric_qp *receiver = oldest->receiver;
    oldest->receiver = nullptr;
    f.held_count--;
    fabric_deliver(receiver, oldest->sender, oldest->frame, oldest->length, &oldest->wr);
    return true;
}
