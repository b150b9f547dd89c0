// The commands the back end answers, with the argument keys each takes and
// the kind it reads each as. `invoke` takes its types from here, so a
// misspelled command or argument does not compile. The back end keeps the
// same list (app/backend/dispatch/command_table.cpp) and its dispatcher test
// reads the object below as JSON and compares: keep it plain JSON between
// the two marks.

// commands: begin
export const COMMANDS = {
  "ready": {},
  "refresh": { "forceLatencyProbe": "optional_flag" },
  "catalog": {},
  "login": { "payload": "login_request" },
  "register": { "payload": "register_request" },
  "request_register_code": { "payload": "password_reset_request" },
  "request_password_reset": { "payload": "password_reset_request" },
  "confirm_password_reset": { "payload": "password_reset_confirm_request" },
  "logout": {},
  "app_devices": {},
  "remove_device": { "id": "text" },
  "create_app_order": { "payload": "app_order_request" },
  "app_order_status": { "orderId": "text" },
  "record_installation": {},
  "toggle_vpn": { "connected": "optional_flag", "lineId": "optional_text" },
  "vpn_status": {},
  "set_route_mode": { "mode": "text" },
  "set_country_preference": { "countryCode": "optional_text" },
  "set_ai_egress": { "countryCode": "optional_text" },
  "get_client_settings": {},
  "set_auto_update_rules": { "enabled": "flag" },
  "update_rule_package": {},
  "network_diagnostic": {},
  "check_update": {},
  "install_update": {},
  "set_start_on_boot": { "enabled": "flag" },
  "open_external_url": { "url": "text" },
  "copy_to_clipboard": { "text": "text" },
  "set_strategy_mode": { "mode": "text" },
  "select_line": { "id": "text" }
} as const;
// commands: end

export interface LoginRequest {
  email: string;
  password?: string;
  code?: string;
  trialOfferToken?: string;
  deviceLimitRetryToken?: string;
}

export interface RegisterRequest {
  email: string;
  password: string;
  code: string;
  trialOfferToken?: string;
}

export interface PasswordResetRequest {
  email: string;
}

export interface PasswordResetConfirmRequest {
  email: string;
  code: string;
  new_password: string;
}

// The back end takes each of these under either spelling.
export interface AppOrderRequest {
  plan_id?: string;
  billing_cycle: string;
  quantity?: number;
  payment_method?: string;
  dedicated_product_id?: string;
}

interface KindTypes {
  text: string;
  flag: boolean;
  optional_text: string | null;
  optional_flag: boolean | null;
  login_request: LoginRequest;
  register_request: RegisterRequest;
  password_reset_request: PasswordResetRequest;
  password_reset_confirm_request: PasswordResetConfirmRequest;
  app_order_request: AppOrderRequest;
}

type Table = typeof COMMANDS;
export type CommandName = keyof Table;
type Kind = keyof KindTypes;
type OptionalKind = "optional_text" | "optional_flag";

type Required<S> = { [K in keyof S as S[K] extends OptionalKind ? never : K]: S[K] extends Kind ? KindTypes[S[K]] : never };
type Optional<S> = { [K in keyof S as S[K] extends OptionalKind ? K : never]?: S[K] extends Kind ? KindTypes[S[K]] : never };

// Keys the page sends beside their camelCase form (same value); the back end
// reads only the camelCase key.
interface SentBeside {
  toggle_vpn: { line_id?: string };
  set_country_preference: { country_code?: string };
  set_ai_egress: { country_code?: string };
}

export type CommandArgs<K extends CommandName> = Required<Table[K]> &
  Optional<Table[K]> &
  (K extends keyof SentBeside ? SentBeside[K] : unknown);

// A command without arguments takes none; one whose arguments are all
// optional may leave them out.
export type ArgsParameter<K extends CommandName> = keyof Table[K] extends never
  ? []
  : Partial<CommandArgs<K>> extends CommandArgs<K>
    ? [args?: CommandArgs<K>]
    : [args: CommandArgs<K>];
