// Placeholder until the host library lands.
namespace kvhost {}
