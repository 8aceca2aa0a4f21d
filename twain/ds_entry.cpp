// DS_Entry, the data source's one entry point: every triplet goes to the
// source, and whatever goes wrong inside comes back as TWRC_FAILURE with its
// condition code (TWCC_BUMMER for a fault of the source itself).
#include <new>

#include "source.h"

extern "C" TW_UINT16 WINAPI DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
    try {
        return qm::twain::TheSource().Entry(origin, dg, dat, msg, data);
    } catch (const qm::twain::Refusal& refusal) {
        qm::twain::TheSource().SetCondition(refusal.cc);
    } catch (const std::bad_alloc&) {
        qm::twain::TheSource().SetCondition(TWCC_LOWMEMORY);
    } catch (...) {
        qm::twain::TheSource().SetCondition(TWCC_BUMMER);
    }
    return TWRC_FAILURE;
}
