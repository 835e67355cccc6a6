// A small agent application, built by the install test against the
// installed header and library alone: it publishes speakerFrequency of the
// demo module and keeps it until its standard input ends.
#include <vendracli.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

LONG Ignore(AgentHandle, TableEntryInstanceHandle, DWORD, UINT, DWORD, DWORD) {
    return 0;
}

int Fail(const char* what) {
    char text[256] = "";
    WsvdGetErrorDescription(WsvdGetLastError(), text, sizeof text);
    std::fprintf(stderr, "agentapp: %s: %s\n", what, text);
    return 1;
}

}  // namespace

int main() {
    if (!WsvdStartup())
        return Fail("WsvdStartup");
    AgentHandle agent = WsvdConnectAgent("install test", nullptr, 0, &Ignore);
    if (!agent)
        return Fail("WsvdConnectAgent");
    smiUINT32 root[] = {1, 3, 6, 1, 4, 1, 32473, 99};
    smiUINT32 frequency[] = {1, 3, 6, 1, 4, 1, 32473, 99, 1, 1};
    smiOID rootOid{8, root}, frequencyOid{10, frequency};
    SubtreeHandle subtree = WsvdOpenSubtree(agent, &rootOid);
    if (!subtree)
        return Fail("WsvdOpenSubtree");
    DataHandle data = WsvdGetDataHandle(agent, subtree, &frequencyOid);
    if (!data)
        return Fail("WsvdGetDataHandle");
    smiVALUE value{};
    value.syntax = SNMP_SYNTAX_INT;
    value.value.sNumber = 880;
    if (!WsvdSetData(agent, subtree, data, &value))
        return Fail("WsvdSetData");
    std::cout << "published" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    WsvdDisconnectAgent(agent);
    WsvdCleanup();
    return 0;
}
