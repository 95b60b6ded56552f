// Placeholder until the tracing code lands.
