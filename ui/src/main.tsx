import { createRoot } from "react-dom/client";
import { Frame } from "./components/Frame";
import { applySavedTheme } from "./lib/theme";
import "./styles.css";

// The theme of the last run, before anything is drawn.
applySavedTheme();

createRoot(document.getElementById("root")!).render(<Frame />);
