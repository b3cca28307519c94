// quillmetry: the telemetry client.
