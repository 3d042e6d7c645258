/*
 * Stands in for reflection on the plain section structs: one overload per record type hands a
 * visitor each member by reference, paired with its name as a string literal. The argument's type
 * alone picks the overload, and its constness carries over to the members, so one list serves
 * visitors that fill a record and visitors that only read it. Nothing is stored here; a struct
 * member missing from its list is never visited.
 */
#pragma once
// Field lists of the section records, in declaration order, for the generic conversions of
// decode.h (file decoding, JSON form, printing). ForEachField(record, f) calls
// f("FieldName", member) for every field; a record is const or not.

#include <concepts>
#include <string_view>
#include <type_traits>

#include "service/config/sections.h"

namespace kesto::config {

// S is deduced from the argument, so a const HTTP arrives as S = const HTTP, and removing const
// lets it meet the same constraint as HTTP. Otherwise the match is exact: a derived type does not
// qualify.
template <class S, class T>
concept RecordOf = std::same_as<std::remove_const_t<S>, T>;

// f is called as an lvalue and never forwarded, so one visitor object keeps its state across the
// calls. It must accept every member type of the record, here strings, 64-bit integers and a
// vector of strings.
template <RecordOf<HTTP> S, class F>
void ForEachField(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("CertFile", s.CertFile);
  f("KeyFile", s.KeyFile);
  f("ShutdownTimeout", s.ShutdownTimeout);
  f("MaxContentLength", s.MaxContentLength);
  f("MaxLoggerLength", s.MaxLoggerLength);
  f("IdleTimeout", s.IdleTimeout);
  f("HeaderTimeout", s.HeaderTimeout);
  f("BodyTimeout", s.BodyTimeout);
  f("BodyTotalTimeout", s.BodyTotalTimeout);
  f("WriteTimeout", s.WriteTimeout);
  f("MaxConnections", s.MaxConnections);
  f("MaxBodyMemory", s.MaxBodyMemory);
  f("AllowedHosts", s.AllowedHosts);
}

template <RecordOf<CORS> S, class F>
void ForEachField(S& s, F&& f) {
  f("Enable", s.Enable);
  f("AllowOrigins", s.AllowOrigins);
  f("AllowMethods", s.AllowMethods);
  f("AllowHeaders", s.AllowHeaders);
  f("AllowCredentials", s.AllowCredentials);
  f("MaxAge", s.MaxAge);
}

template <RecordOf<GZIP> S, class F>
void ForEachField(S& s, F&& f) {
  f("Enable", s.Enable);
  f("ExcludedExtentions", s.ExcludedExtentions);
  f("ExcludedPaths", s.ExcludedPaths);
}

template <RecordOf<Log> S, class F>
void ForEachField(S& s, F&& f) {
  f("Level", s.Level);
  f("Format", s.Format);
  f("Output", s.Output);
  f("OutputFile", s.OutputFile);
  f("MaxAge", s.MaxAge);
  f("RotationTime", s.RotationTime);
  f("RotationSize", s.RotationSize);
  f("RotationCount", s.RotationCount);
  f("EnableHook", s.EnableHook);
  f("HookLevels", s.HookLevels);
  // Hook is a LogHook, not a string, so the visitor must handle that type itself.
  f("Hook", s.Hook);
  f("HookMaxThread", s.HookMaxThread);
  f("HookMaxBuffer", s.HookMaxBuffer);
  f("ReadingSummary", s.ReadingSummary);
}

template <RecordOf<Redis> S, class F>
void ForEachField(S& s, F&& f) {
  f("Type", s.Type);
  f("Addrs", s.Addrs);
  f("Password", s.Password);
  f("PoolSize", s.PoolSize);
}

template <RecordOf<MQ> S, class F>
void ForEachField(S& s, F&& f) {
  f("MQType", s.MQType);
  f("TopicPrefix", s.TopicPrefix);
  f("Delivery", s.Delivery);
}

template <RecordOf<MQTT> S, class F>
void ForEachField(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password);
  f("Workers", s.Workers);
  f("QueueDepth", s.QueueDepth);
  f("ShareGroup", s.ShareGroup);
  f("MaxPayload", s.MaxPayload);
  f("QueueBytes", s.QueueBytes);
  f("ClientID", s.ClientID);
}

template <RecordOf<Mongo> S, class F>
void ForEachField(S& s, F&& f) {
  f("Addr", s.Addr);
  f("DBName", s.DBName);
  f("PoolSize", s.PoolSize);
  // This and the next two fields are 16-bit unsigned: a visitor that writes them has only 0 to
  // 65535 available.
  f("HeartbeatInterval", s.HeartbeatInterval);
  f("MaxConnIdleTime", s.MaxConnIdleTime);
  f("RefreshTimeout", s.RefreshTimeout);
  f("HistoryLimit", s.HistoryLimit);
}

template <RecordOf<RabbitMQ> S, class F>
void ForEachField(S& s, F&& f) {
  f("Host", s.Host);
  f("Port", s.Port);
  f("Username", s.Username);
  f("Password", s.Password);
  f("VHost", s.VHost);
  f("Exchange", s.Exchange);
  f("Queue", s.Queue);
  f("MaxPayload", s.MaxPayload);
  f("Prefetch", s.Prefetch);
  f("QueueBytes", s.QueueBytes);
}

template <RecordOf<APIConfig> S, class F>
void ForEachField(S& s, F&& f) {
  f("Schema", s.Schema);
  f("Host", s.Host);
  f("Timeout", s.Timeout);
}

template <RecordOf<Standard> S, class F>
void ForEachField(S& s, F&& f) {
  f("Enable", s.Enable);
  f("TemperatureField", s.TemperatureField);
  f("Product", s.Product);
}

}  // namespace kesto::config
