#include "core/events.h"

#include "control/family.h"

namespace bw {

int send_client_info(ks_u32 addr_word, ks_u32 id, const ks_u8* mac, int event)
{
    char text[BW_MAC_TEXT_SIZE];
    ks_memset(text, 0, sizeof(text));

    ks_msg* msg = ks_genlmsg_new(ks_genlmsg_default_size(), KS_GFP_ATOMIC);
    if (!msg)
        return -KS_ENOMEM;
    void* hdr = ks_genlmsg_put(msg, 0, 0, &bw_nl_family, 0, static_cast<ks_u8>(event));
    if (!hdr) {
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }

    int err = 0;
    if (addr_word) {
        ks_u8 bytes[4];
        addr_word_to_bytes(addr_word, bytes);
        err = ks_nla_put(msg, BW_NL_ATTR_IP, 4, bytes);
    }
    if (!err && id)
        err = ks_nla_put(msg, BW_NL_ATTR_ID, 4, &id);
    if (!err && mac) {
        ks_snprintf(text, sizeof(text), BW_MAC_FORMAT, mac[0], mac[1],
                    mac[2], mac[3], mac[4], mac[5]);
        err = ks_nla_put(msg, BW_NL_ATTR_MAC, static_cast<int>(ks_strlen(text)) + 1, text);
    }
    if (err) {
        ks_genlmsg_cancel(msg, hdr);
        ks_nlmsg_free(msg);
        return -KS_EMSGSIZE;
    }
    ks_genlmsg_end(msg, hdr);

    ks_printk("send_client_info: %d id:%d buf:%s\n", event, static_cast<int>(id), text);
    ks_genlmsg_multicast(&bw_nl_family, msg, 0, 0, KS_GFP_ATOMIC);
    return 0;
}

void send_record_event(const client_record* r, int event)
{
    ks_u8 mac[kMacLen];
    mac_word_to_bytes(record_mac(&r->w), mac);
    send_client_info(r->ip.load(), r->id.load(), mac, event);
}

}  // namespace bw
