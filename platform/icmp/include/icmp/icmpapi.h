// ICMP echo requests to IPv4 hosts, one request and its answer at a time.
//
// IcmpCreateFile opens an echo handle (close it with IcmpCloseHandle). It
// uses the kernel's unprivileged ping sockets, which admit only the groups
// in net.ipv4.ping_group_range; a process outside them that already holds
// CAP_NET_RAW gets a raw ICMP socket instead. With neither the call fails
// with ERROR_ACCESS_DENIED (INVALID_HANDLE_VALUE). Nothing here changes the
// sysctl or raises privileges.
//
// IcmpSendEcho sends one echo request and waits up to `timeout` ms for the
// reply to that request (same sequence number and data; late replies to
// earlier requests are skipped). It answers the number of replies written
// to the reply buffer (0 or 1):
//  - an echo reply: Status IP_SUCCESS, the reply's data and its TTL;
//  - an ICMP error about the request (unreachable, TTL expired, ...): a
//    reply from the router or host that sent it, with the matching status
//    and no data;
//  - nothing: 0, and GetLastError gives IP_REQ_TIMED_OUT (no answer in
//    time), IP_PACKET_TOO_BIG (the request needs fragmenting and the
//    options say don't fragment) or another code.
// The reply buffer must hold one ICMP_ECHO_REPLY, the request's size and 8
// bytes more (ERROR_INSUFFICIENT_BUFFER otherwise); the reply's Data points
// into it, after the record.
//
// Threads: none of its own; a handle may be used from any thread. Each
// handle has a lock that holds one echo, its send and its wait for the
// answer, at a time, with the handle's sequence number. A leaf: no other
// lock is taken under it.
#pragma once

#include <win32/windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG IPAddr;  // network byte order

typedef struct ip_option_information {
    UCHAR Ttl;
    UCHAR Tos;
    UCHAR Flags;        // IP_FLAG_DF
    UCHAR OptionsSize;  // IP option bytes are not sent
    UCHAR* OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply {
    IPAddr Address;       // who answered, network byte order
    ULONG Status;         // IP_SUCCESS or one of the codes below
    ULONG RoundTripTime;  // milliseconds
    USHORT DataSize;
    USHORT Reserved;
    PVOID Data;
    IP_OPTION_INFORMATION Options;  // Ttl: the reply's time to live
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

#define IP_FLAG_DF 0x2

#define IP_SUCCESS 0
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_PACKET_TOO_BIG 11009
#define IP_REQ_TIMED_OUT 11010
#define IP_TTL_EXPIRED_TRANSIT 11013
#define IP_PARAM_PROBLEM 11015
#define IP_GENERAL_FAILURE 11050

QV_API HANDLE IcmpCreateFile(void);
QV_API BOOL IcmpCloseHandle(HANDLE icmpHandle);
QV_API DWORD IcmpSendEcho(HANDLE icmpHandle, IPAddr destination, LPVOID requestData, WORD requestSize,
                          PIP_OPTION_INFORMATION requestOptions, LPVOID replyBuffer, DWORD replySize,
                          DWORD timeout);

#ifdef __cplusplus
}
#endif
