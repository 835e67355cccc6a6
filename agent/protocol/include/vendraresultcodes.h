// Result codes of the agent: one numbering for the server, which sends them
// unchanged through the command window, and the client library, which keeps
// them as the thread's last error and turns them into text.
#pragma once

#include <cstdint>

inline constexpr uint32_t RC_SUCCESS = 0;
inline constexpr uint32_t RC_TLS_FAILURE = 300;
inline constexpr uint32_t RC_NOT_INITIALIZED = 301;
inline constexpr uint32_t RC_NO_MEMORY = 302;
inline constexpr uint32_t RC_ALREADY_CONNECTED = 303;
inline constexpr uint32_t RC_ALREADY_DISCONNECTED = 304;
inline constexpr uint32_t RC_CONNECT_FAILED = 305;
inline constexpr uint32_t RC_DISCONNECT_FAILED = 306;
inline constexpr uint32_t RC_CLIENT_DESCRIPTOR_FAILED = 307;
inline constexpr uint32_t RC_PARAMETER_EXCEPTION = 308;
inline constexpr uint32_t RC_BAD_AGENT_HANDLE = 309;
inline constexpr uint32_t RC_BAD_OID = 310;
inline constexpr uint32_t RC_BAD_SUBTREE_HANDLE = 311;
inline constexpr uint32_t RC_BAD_SUBTREE_OBJECT = 312;
inline constexpr uint32_t RC_BAD_DATA_OBJECT = 313;
inline constexpr uint32_t RC_BAD_DATA_HANDLE = 314;
inline constexpr uint32_t RC_BAD_SYNTAX = 315;
inline constexpr uint32_t RC_BAD_TABLE_ENTRY_HANDLE = 316;
inline constexpr uint32_t RC_BAD_TABLE_ENTRY_OBJECT = 317;
inline constexpr uint32_t RC_BAD_INSTANCE_HANDLE = 318;
inline constexpr uint32_t RC_DUPLICATE_INSTANCE = 319;
inline constexpr uint32_t RC_BAD_TABLE_ENTRY_INDEX = 320;
inline constexpr uint32_t RC_ENTRY_CREATION_FAILED = 321;
inline constexpr uint32_t RC_DATA_TOO_LARGE = 322;
inline constexpr uint32_t RC_NO_DATA = 323;
inline constexpr uint32_t RC_INDEX_OUT_OF_RANGE = 325;
inline constexpr uint32_t RC_BAD_CLIENT_HANDLE = 326;
inline constexpr uint32_t RC_BAD_COMMAND = 397;
inline constexpr uint32_t RC_NOT_IMPLEMENTED = 398;
inline constexpr uint32_t RC_PENDING = 399;

// Codes without a text that travel in the window's header.
// 1: a record too long for the window; as a callback answer, nothing to
//    deliver the callback to. 2: the application's callback raised.
inline constexpr uint32_t RC_RECORD_TOO_LARGE = 1;
inline constexpr uint32_t RC_CALLBACK_NO_TARGET = 1;
inline constexpr uint32_t RC_CALLBACK_EXCEPTION = 2;
